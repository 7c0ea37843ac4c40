#pragma once

namespace orvelvpn::platform::detail {

#ifdef _WIN32
// Puts `job` where kill_with_parent children go and gives back the one that was there, so
// that a test can offer a job that refuses them (any handle that is not a job does).
void* _swap_child_job(void* job);
#endif

}  // namespace orvelvpn::platform::detail
