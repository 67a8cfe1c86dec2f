#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "crypto/envelope.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr char kPass[] = "correct horse battery";

constexpr char kDefaultJSON[] = R"({
  "version": 1,
  "relay_id": "",
  "mode": "self-signed",
  "tls_cert_pem": "",
  "tls_key_pem": "",
  "admin_public_keys": null,
  "host": "0.0.0.0",
  "port": "19760",
  "global_share": false,
  "global_share_only": false,
  "attachment_ttl": "168h0m0s",
  "attachment_max_bytes": 26214400,
  "attachment_max_total_bytes": 524288000,
  "attachment_max_concurrent": 10,
  "attachment_chunk_bytes": 3670016
})";

constexpr char kFullJSON[] = R"({
  "version": 1,
  "relay_id": "relay-0123456789abcdef",
  "relay_alias": "Tom \u0026 Jerry \u003cbeta\u003e",
  "mode": "self-signed",
  "tls_cert_pem": "Y2VydA==",
  "tls_key_pem": "a2V5",
  "ca_cert_pem": "Y2E=",
  "ca_key_pem": "Y2FrZXk=",
  "admin_public_keys": [
    {
      "id": "adm-0011223344556677",
      "public_key_pem": "cHVi",
      "created_at": "2026-01-02T03:04:05Z"
    }
  ],
  "admin_private_key_pem": "cHJpdg==",
  "admin_cert_fingerprints": [
    "00ff",
    "ab12"
  ],
  "host": "127.0.0.1",
  "port": "4443",
  "global_share": true,
  "global_share_only": false,
  "attachment_ttl": "1h30m0s",
  "attachment_max_bytes": 1,
  "attachment_max_total_bytes": 9007199254740993,
  "attachment_max_concurrent": -1,
  "attachment_chunk_bytes": 0,
  "persist_state": "/var/lib/orv/state",
  "notify_host": "broker.local",
  "notify_port": "50051",
  "jwt_secret": "s3cret \"quoted\"\n"
})";

RelayConfig fullConfig() {
  RelayConfig c = NewRelayConfig();
  c.relay_id = "relay-0123456789abcdef";
  c.relay_alias = "Tom & Jerry <beta>";
  c.tls_cert_pem = "Y2VydA==";
  c.tls_key_pem = "a2V5";
  c.ca_cert_pem = "Y2E=";
  c.ca_key_pem = "Y2FrZXk=";
  c.admin_public_keys = {{"adm-0011223344556677", "cHVi", "2026-01-02T03:04:05Z"}};
  c.admin_private_key_pem = "cHJpdg==";
  c.admin_cert_fingerprints = {"00ff", "ab12"};
  c.host = "127.0.0.1";
  c.port = "4443";
  c.global_share = true;
  c.attachment_ttl = "1h30m0s";
  c.attachment_max_bytes = 1;
  c.attachment_max_total_bytes = 9007199254740993;
  c.attachment_max_concurrent = -1;
  c.attachment_chunk_bytes = 0;
  c.persist_state = "/var/lib/orv/state";
  c.notify_host = "broker.local";
  c.notify_port = "50051";
  c.jwt_secret = "s3cret \"quoted\"\n";
  return c;
}

// A fresh folder, removed afterwards; the working directory and ORV_CONFIG are
// restored.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orv-config-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    if (const char* env = std::getenv("ORV_CONFIG")) old_env_ = env;
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    if (old_env_) {
      ::setenv("ORV_CONFIG", old_env_->c_str(), 1);
    } else {
      ::unsetenv("ORV_CONFIG");
    }
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static void writeRaw(const std::string& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  static std::string readRaw(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir_;
  fs::path old_cwd_;
  std::optional<std::string> old_env_;
};

TEST(ConfigJSONTest, DefaultsByteForByte) {
  EXPECT_EQ(MarshalConfig(NewRelayConfig()), kDefaultJSON);
}

TEST(ConfigJSONTest, FullRecordByteForByteAndBack) {
  EXPECT_EQ(MarshalConfig(fullConfig()), kFullJSON);
  auto parsed = ParseConfig(kFullJSON);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed.value(), fullConfig());
}

TEST(ConfigJSONTest, ReadingIsLenient) {
  struct Case {
    const char* name;
    const char* json;
    RelayConfig want;
  };
  RelayConfig mixed_case;
  mixed_case.version = 2;
  mixed_case.relay_id = "r";
  mixed_case.admin_public_keys = {{"a", "p", ""}};
  mixed_case.global_share_only = true;
  RelayConfig last_wins;
  last_wins.host = "second";
  const Case cases[] = {
      {"empty object", "{}", RelayConfig{}},
      {"null document", "null", RelayConfig{}},
      {"case-insensitive names, unknown members ignored",
       R"({"VERSION": 2, "Relay_ID": "r", "extra": {"deep": [1]},
           "admin_PUBLIC_keys": [{"ID": "a", "Public_Key_Pem": "p", "other": 1}],
           "Global_Share_Only": true})",
       mixed_case},
      {"nulls leave zero values",
       R"({"version": null, "relay_id": null, "admin_public_keys": null,
           "admin_cert_fingerprints": null, "global_share": null})",
       RelayConfig{}},
      {"later duplicate wins", R"({"host": "first", "HOST": "second"})", last_wins},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseConfig(c.json);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed.value(), c.want);
  }
}

TEST(ConfigJSONTest, ReadingRefusesWrongTypes) {
  const char* cases[] = {
      "",
      "{",
      "[]",
      R"({"version": "1"})",
      R"({"version": 1.5})",
      R"({"version": 9223372036854775808})",
      R"({"relay_id": 5})",
      R"({"global_share": "yes"})",
      R"({"admin_public_keys": {}})",
      R"({"admin_public_keys": ["x"]})",
      R"({"admin_cert_fingerprints": [1]})",
      "{} trailing",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    auto parsed = ParseConfig(json);
    EXPECT_FALSE(parsed.ok());
    EXPECT_FALSE(parsed.error().message().empty());
  }
  EXPECT_EQ(ParseConfig(R"({"version": "1"})").error().message(),
            "cannot unmarshal string into field version of type int64");
}

// Deep nesting within the file size limit is an ordinary wrong type, not a crash: the
// document is read, wiped and freed without recursion.
TEST(ConfigJSONTest, DeepNestingIsRefusedAsAWrongType) {
  constexpr size_t kDepth = 500'000;
  const std::string open(kDepth, '['), close(kDepth, ']');
  const std::string cases[] = {
      open + close,
      R"({"relay_id": )" + open + R"("secret")" + close + "}",
      R"({"version": 1, "ignored": )" + open + close + "}",
  };
  for (const std::string& json : cases) {
    ASSERT_LE(json.size(), kMaxConfigFileBytes);
    auto parsed = ParseConfig(json);
    if (json.find("ignored") != std::string::npos) {
      EXPECT_TRUE(parsed.ok());
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_THAT(parsed.error().message(), HasSubstr("cannot unmarshal array"));
    }
  }
}

TEST_F(ConfigFileTest, SaveAndLoadRoundTripWithOwnerOnlyPermissions) {
  const std::string p = path("relay.config");
  RelayConfig cfg = fullConfig();
  cfg.relay_alias.clear();  // omitted from the file, read back as empty
  ASSERT_FALSE(SaveConfig(cfg, p, kPass));

  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto plain = crypto::Decrypt(readRaw(p), kPass);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value(), MarshalConfig(cfg));

  auto loaded = LoadConfig(p, kPass);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded.value(), cfg);
}

TEST_F(ConfigFileTest, SaveReplacesAnExistingFileWholeAndLeavesNoTemporaryFile) {
  const std::string p = path("relay.config");
  writeRaw(p, std::string(100000, 'o'));  // longer than the new content
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);

  ASSERT_FALSE(SaveConfig(NewRelayConfig(), p, kPass));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto loaded = LoadConfig(p, kPass);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded.value(), NewRelayConfig());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ConfigFileTest, FailedSaveKeepsTheOldFile) {
  const std::string p = path("relay.config");
  ASSERT_FALSE(SaveConfig(NewRelayConfig(), p, kPass));
  const std::string before = readRaw(p);

  utilz::Error err = SaveConfig(fullConfig(), p, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to encrypt config: passphrase must not be empty");
  EXPECT_EQ(readRaw(p), before);

  // The write itself fails midway (file size limit): the old file stays whole
  // and no temporary file is left behind.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  err = SaveConfig(fullConfig(), p, kPass);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("failed to write config file: write ")) << err.message();
  EXPECT_EQ(readRaw(p), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ConfigFileTest, SaveIntoMissingFolderFails) {
  utilz::Error err = SaveConfig(NewRelayConfig(), path("missing/relay.config"), kPass);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("failed to write config file: ")) << err.message();
  EXPECT_FALSE(fs::exists(path("missing")));
}

TEST_F(ConfigFileTest, LoadRefusals) {
  const std::string p = path("relay.config");
  ASSERT_FALSE(SaveConfig(NewRelayConfig(), p, kPass));

  auto wrong = LoadConfig(p, "wrong passphrase!");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().message().starts_with(
      "failed to decrypt config: decryption failed (wrong passphrase or "
      "corrupted data): "))
      << wrong.error().message();
  EXPECT_TRUE(wrong.error().cause().message().starts_with("decryption failed"));

  auto missing = LoadConfig(path("absent"), kPass);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "failed to read config file: open " + path("absent") + ": no such file or directory");

  writeRaw(p, crypto::Encrypt("{not json", kPass).value());
  auto garbled = LoadConfig(p, kPass);
  ASSERT_FALSE(garbled.ok());
  EXPECT_TRUE(garbled.error().message().starts_with("failed to parse config JSON: "));
}

// A file that opens but holds broken JSON is reported by position only: the
// keys it holds never reach the error (and from there the log).
TEST_F(ConfigFileTest, BrokenJSONIsReportedWithoutAnExcerpt) {
  const std::string p = path("relay.config");
  const std::string key = "LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0t";
  writeRaw(p, crypto::Encrypt("{\n  \"tls_key_pem\": \"" + key + "\\x\"\n}", kPass).value());
  auto loaded = LoadConfig(p, kPass);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(),
            "failed to parse config JSON: invalid JSON at line 2, column 56");
}

// Devices, FIFOs and oversized files are refused before the passphrase is tried.
TEST_F(ConfigFileTest, OnlySmallRegularFilesAreRead) {
  const std::string fifo = path("fifo.config");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = path("big.config");
  writeRaw(big, std::string(kMaxConfigFileBytes + 1, 'x'));
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {"/dev/zero", "failed to read config file: read /dev/zero: not a regular file"},
      {fifo, "failed to read config file: read " + fifo + ": not a regular file"},
      {big, "failed to read config file: read " + big + ": file is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto loaded = LoadConfig(c.path, kPass);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), c.err);
  }
}

TEST_F(ConfigFileTest, VersionCheck) {
  struct Case {
    const char* json;
    const char* want_error;  // empty: loads
  };
  const Case cases[] = {
      {R"({"relay_id": "r"})", "unsupported config version: 0"},
      {R"({"version": 0})", "unsupported config version: 0"},
      {R"({"version": -3})", "unsupported config version: -3"},
      {R"({"version": 1})", ""},
      {R"({"version": 2, "relay_id": "r"})", ""},
  };
  const std::string p = path("relay.config");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    writeRaw(p, crypto::Encrypt(c.json, kPass).value());
    auto loaded = LoadConfig(p, kPass);
    if (*c.want_error == '\0') {
      EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().message(), c.want_error);
    }
  }
}

TEST_F(ConfigFileTest, PathResolution) {
  fs::current_path(dir_);
  ::unsetenv("ORV_CONFIG");
  EXPECT_EQ(FindConfigPath(""), "orv-relay.config");

  ::setenv("ORV_CONFIG", "/elsewhere/relay.config", 1);
  EXPECT_EQ(FindConfigPath(""), "/elsewhere/relay.config");
  EXPECT_EQ(FindConfigPath(" \t"), "/elsewhere/relay.config");
  EXPECT_EQ(FindConfigPath(" mine.config "), " mine.config ");
  ConfigFileLocation loc = ConfigFileExists("");
  EXPECT_EQ(loc.path, "/elsewhere/relay.config");
  EXPECT_FALSE(loc.exists);

  writeRaw("orv-relay.config", "x");  // a local file wins over ORV_CONFIG
  EXPECT_EQ(FindConfigPath(""), "orv-relay.config");
  EXPECT_TRUE(ConfigFileExists("").exists);
  EXPECT_EQ(FindConfigPath("explicit.config"), "explicit.config");
  EXPECT_FALSE(ConfigFileExists("explicit.config").exists);

  fs::create_directory("a-folder");  // any entry counts, a folder too
  loc = ConfigFileExists("a-folder");
  EXPECT_EQ(loc.path, "a-folder");
  EXPECT_TRUE(loc.exists);

  ::setenv("ORV_CONFIG", "", 1);
  fs::remove("orv-relay.config");
  EXPECT_EQ(FindConfigPath(""), "orv-relay.config");
}

TEST(PassphraseTest, Rule) {
  struct Case {
    const char* passphrase;
    PassphraseLength rule;
    const char* want;  // empty: accepted
  };
  const Case cases[] = {
      {"", PassphraseLength::kAny, "ORV_PASSPHRASE must be set"},
      {" \t\n", PassphraseLength::kEnforceMinimum, "ORV_PASSPHRASE must be set"},
      {"x", PassphraseLength::kAny, ""},
      {"  abcdefghijk  ", PassphraseLength::kEnforceMinimum,
       "ORV_PASSPHRASE must be at least 12 characters"},
      {"abcdefghijkl", PassphraseLength::kEnforceMinimum, ""},
      {"  abcdefghijkl  ", PassphraseLength::kEnforceMinimum, ""},
      {"\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4", PassphraseLength::kEnforceMinimum, ""},  // 12 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passphrase);
    utilz::Error err = ValidatePassphrase(c.passphrase, c.rule);
    EXPECT_EQ(err.message(), c.want);
  }
}

}  // namespace
}  // namespace config
