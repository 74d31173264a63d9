// Linking from the provisioning message on, where it fails before any request is sent.

#include <gtest/gtest.h>

#include "service/account/link.hpp"
#include "service/account/tests/test_support.hpp"
#include "service/config/configuration.hpp"

namespace brenik {
namespace {

namespace signal = platform::signal;
using account_testing::run;

class LinkTest : public account_testing::StoreTest {};

TEST_F(LinkTest, ShortProfileKeyFailsAfterBothBatchesAreStored) {
  auto aci_identity = signal::IdentityKeyPair::generate();
  auto pni_identity = signal::IdentityKeyPair::generate();
  proto::ProvisionMessage m;
  m.aci_identity_key_public = aci_identity.public_key().serialize();
  m.aci_identity_key_private = aci_identity.private_key().serialize();
  m.pni_identity_key_public = pni_identity.public_key().serialize();
  m.pni_identity_key_private = pni_identity.private_key().serialize();
  m.profile_key = signal::Bytes(31, 1);
  m.number = "+14151111111";
  m.provisioning_code = "123456";
  // A client whose requests could go nowhere: none is made.
  auto client =
      service_client_create(service_configuration_for(ServiceEnvironment::Staging), ServiceEnvironment::Staging);
  auto result = run(link_with_provision_message(client, *aci, *pni, m, 1, 2, "password", "device"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "invalid profile key bytes");
  for (auto* store : {&*aci, &*pni}) {
    EXPECT_EQ(*run(store->signed_pre_key_count()), 1u);
    EXPECT_EQ(*run(store->max_last_resort_kyber_pre_key_id()), 2u);
    EXPECT_EQ(*run(store->next_pre_key_id()), 1u);  // no one-time keys
  }
  // A message that fails its reading stores nothing.
  m.provisioning_code.reset();
  auto unread = run(link_with_provision_message(client, *aci, *pni, m, 1, 2, "password", "device"));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text(), "missing provisioning code");
  EXPECT_EQ(*run(aci->signed_pre_key_count()), 1u);
}

}  // namespace
}  // namespace brenik
