// profile.json as any program may have left it: a damaged file counts as no profile.
#include "common/error.hpp"
#include "fuzz_support.hpp"
#include "profile/data_files.hpp"
#include "profile/links_internal.hpp"

using namespace orvelvpn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Must come before PROFILE_PATH(), so that the file lands in the private directory. Each run
  // overwrites what the last one left.
  fuzz::home();
  fuzz::write_file(profile::PROFILE_PATH(), fuzz::as_text(data, size));
  // Nothing is caught here: damaged bytes must give an empty optional, and an exception that
  // escapes ends the run as a finding.
  const std::optional<profile::StoredProfile> p = profile::load_profile();
  if (!p) return 0;
  fuzz::check(!p->profiles.empty(), "a loaded profile holds a tunnel");
  for (std::size_t i = 0; i < p->profiles.size(); ++i) {
    fuzz::check(profile::detail::_is_supported_profile(p->profiles[i]),
                "a loaded profile holds only supported tunnels");
    fuzz::check(i == 0 || profile::detail::_profile_priority(p->profiles[i - 1]) <=
                              profile::detail::_profile_priority(p->profiles[i]),
                "the tunnels come in priority order");
  }
  profile::save_profile(*p);
  // Compares two optionals, so a saved file that fails to load breaks the property as well.
  fuzz::check(profile::load_profile() == p, "a saved profile loads again unchanged");
  return 0;
}
