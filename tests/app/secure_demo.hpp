#pragma once

#include "demo_service.hpp"
#include "profile/access.hpp"
#include "support/test_ca.hpp"

namespace orvelvpn::test {

// The demo service over HTTPS with the throwaway CA's certificate: the resolver is asked
// over HTTPS only.
inline void start_over_https(demo::DemoService& service) {
  const TestCa& ca = TestCa::shared();
  service.start(0, {ca.server_cert().string(), ca.server_key().string()});
}

// Points the access options at the service's resolver, trusting the throwaway CA.
inline void use_resolver_of(const demo::DemoService& service, profile::AccessOptions& access) {
  access.resolve_urls = {service.base_url() + "/api/access/resolve"};
  access.ca_bundle = TestCa::shared().ca_cert();
}

}  // namespace orvelvpn::test
