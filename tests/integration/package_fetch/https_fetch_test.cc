// An https:// endpoint: the client checks the store's certificate and refuses one it cannot trust.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "integration/package_fetch/qxstore_process.h"
#include "storage/client.h"
#include "unit/package_fetch/fetch_support.h"

namespace qx {
namespace {

using namespace qx::testing;

// Status of a GET that does not check the certificate: shows that the store speaks TLS.
long UncheckedStatus(const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The test's certificate is self-signed, so with either check left on the transfer could fail
  // and the status would stay 0.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  // Drops the body but reports every byte as taken; a smaller count makes libcurl abort the
  // transfer, which would lose the status.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  // Stays 0, which is no HTTP status, when the transfer itself fails.
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

TEST(HttpsFetch, RefusesAStoreWhoseCertificateIsNotTrusted) {
  ASSERT_TRUE(platform::InitializeHttpClient());
  TempDir folder;
  WriteBytes(folder.path() / "root" / "qx-update-hk" / "qx" / "2" / "6.0.BIN", SampleExecutable(1000, 1));
  const std::string cert = (folder.path() / "cert.pem").string();
  const std::string key = (folder.path() / "key.pem").string();
  const ChildRun openssl =
      RunToEnd("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                           "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  ASSERT_EQ(openssl.exitCode, 0) << openssl.output;
  QxStoreProcess store;
  ASSERT_TRUE(store.Start((folder.path() / "root").string(), (folder.path() / "qxstore.log").string(),
                          {"--tls-cert", cert, "--tls-key", key}));
  const std::string endpoint = "https://" + store.PathStyleEndpoint();
  ASSERT_EQ(UncheckedStatus(endpoint + "/qx-update-hk/qx/2/6.0.BIN"), 403) << "the store answers over TLS";

  StorageOptions options;
  options.endpoint = endpoint;
  options.accessKeyId = kStoreKeyId;
  options.accessKeySecret = kStoreSecret;
  StorageObject object = GetObjectToBuffers(options, "qx-update-hk", "qx/2/6.0.BIN");
  EXPECT_EQ(object.status.code(), platform::Status::Code::kTlsVerification) << object.status.message();
  EXPECT_EQ(object.status.service_code(), "TlsVerificationFailed");
  EXPECT_TRUE(object.body.empty());

  // Plain HTTP to the TLS port gets no valid response either.
  options.endpoint = store.PathStyleEndpoint();
  EXPECT_FALSE(GetObjectToBuffers(options, "qx-update-hk", "qx/2/6.0.BIN").status.ok());
  platform::TeardownHttpClient();
}

}  // namespace
}  // namespace qx
