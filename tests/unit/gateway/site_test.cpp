/*
 * Follows a site's identity from three files to the finished SiteIdentity: config.json supplies
 * the codes, framework.yaml the application name, and app.json the list in which that name is
 * looked up to get the AppId. The table tests feed text straight to the decoders and to FindAppId.
 * The SiteRoot tests run LoadSiteIdentity on real files in a temporary directory, which must also
 * be the working directory because framework.yaml is opened relative to it. A last test checks how
 * LocalTimeNow prints the time zone.
 */
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "socket.h"
#include "support/files.h"

namespace {

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so do not compile in a
// function that returns one. After a failed decode the caller still gets an AppConfig, and the
// test is already marked as failed.
AppConfig Apps(const std::string& json) {
  AppConfig apps;
  std::string error;
  EXPECT_TRUE(DecodeAppConfig(json, "app.json", apps, error)) << error;
  return apps;
}

std::string AppName(const std::string& yaml) {
  Framework f;
  std::string error;
  EXPECT_TRUE(DecodeFramework(yaml, "./framework.yaml", f, error)) << error;
  return f.Spec.AppName;
}

// Key case is ignored, since "appinfolist" is accepted as the list, but the name itself is
// compared byte for byte: "B" does not find "b". With "b" listed twice, ids 2 and 3, the earlier
// entry wins and gives 2.
TEST(AppId, FirstEntryWhoseNameMatchesExactly) {
  const std::string abb =
      R"({"appinfolist":[{"AppName":"a","AppId":"1"},{"AppName":"b","AppId":"2"},)"
      R"({"AppName":"b","AppId":"3"}]})";
  struct Case {
    const char* name;
    std::string json;
    std::string app_name;
    std::string app_id;
  } cases[] = {
      {"duplicated name: the first", abb, "b", "2"},
      {"first entry", abb, "a", "1"},
      {"case matters", abb, "B", ""},
      {"no match", abb, "c", ""},
      {"appInfo is not the list", R"({"appInfo":[{"AppName":"b","AppId":"2"}]})", "b", ""},
      {"empty list", R"({"AppInfoList":[]})", "b", ""},
      {"null list", R"({"AppInfoList":null})", "b", ""},
      {"absent list", R"({})", "", ""},
      {"empty name matches an entry without a name",
       R"({"AppInfoList":[{"AppName":"x","AppId":"1"},{"AppId":"7"}]})", "", "7"},
      {"empty name matches a null entry", R"({"AppInfoList":[{"AppName":"x","AppId":"1"},null]})",
       "", ""},
      {"empty name matches an empty name", R"({"AppInfoList":[{"AppName":"","AppId":"5"}]})", "",
       "5"},
      {"bytes, not letters", R"({"AppInfoList":[{"AppName":"caf\u00e9","AppId":"9"}]})",
       "caf\xC3\xA9", "9"},
  };
  // An empty result has two meanings that the caller cannot tell apart: no entry matched, or the
  // matching entry has no AppId. A null entry is the second kind, because it counts as an entry
  // whose name and id are both empty.
  for (const auto& c : cases) {
    EXPECT_EQ(FindAppId(Apps(c.json), c.app_name), c.app_id) << c.name;
  }
  // "AppName" instead of "appName" in the YAML: an empty name, which only an empty or absent
  // AppName matches.
  const std::string name = AppName("spec:\n  AppName: b\n");
  EXPECT_EQ(name, "");
  EXPECT_EQ(FindAppId(Apps(abb), name), "");
  // An empty YAML document is not an error; it decodes to an empty name.
  EXPECT_EQ(AppName(""), "");
}

TEST(SiteFiles, DecodingFailuresNameTheFileAndKey) {
  struct Case {
    const char* name;
    // A plain function pointer lets decoders with different output types share one table. The
    // lambdas convert to it only while they capture nothing, so each declares its own output
    // object.
    bool (*decode)(const std::string&, std::string&);
    std::string text;
    std::string error;
  } cases[] = {
      {"code as a number",
       [](const std::string& t, std::string& e) {
         ConfigInfo i;
         return DecodeConfigInfo(t, "/etc/qov/device.config/config.json", i, e);
       },
       R"({"assetcode":17})",
       R"(/etc/qov/device.config/config.json: key "assetcode": expected text, found a number (17))"},
      {"list that is not a list",
       [](const std::string& t, std::string& e) {
         AppConfig a;
         return DecodeAppConfig(t, "/etc/qov/device.config/app.json", a, e);
       },
       R"({"AppInfoList":"a"})",
       R"(/etc/qov/device.config/app.json: key "AppInfoList": expected a list, found text "a")"},
      {"entry that is not an object",
       [](const std::string& t, std::string& e) {
         AppConfig a;
         return DecodeAppConfig(t, "/etc/qov/device.config/app.json", a, e);
       },
       R"({"AppInfoList":["a"]})",
       R"(/etc/qov/device.config/app.json: key "AppInfoList"[0]: expected an object or null, found text "a")"},
      {"yaml list for the name",
       [](const std::string& t, std::string& e) {
         Framework f;
         return DecodeFramework(t, "./framework.yaml", f, e);
       },
       "spec:\n  appName:\n    - a\n",
       R"(./framework.yaml: line 3: key "spec.appName": expected text, found a list)"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(c.decode(c.text, error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// The field and its key are both spelled "organzation". The input also carries "organization",
// which is a different key and must not overwrite the "o" already read.
TEST(SiteFiles, ConfigInfoKeys) {
  ConfigInfo info;
  std::string error;
  ASSERT_TRUE(DecodeConfigInfo(R"({"AssetCode":"A-17","projectcode":"P100","organzation":"o",
      "DEVICETYPE":"t","servicecode":"svc","brokerHost":"broker.test","organization":"x"})",
                               "c.json", info, error))
      << error;
  EXPECT_EQ(info.AssetCode, "A-17");
  EXPECT_EQ(info.ProjectCode, "P100");
  EXPECT_EQ(info.Organzation, "o");
  EXPECT_EQ(info.DeviceType, "t");
  EXPECT_EQ(info.ServiceCode, "svc");
  EXPECT_EQ(info.BrokerHost, "broker.test");
}

// Gives each test its own directory and makes it the working directory. That setting belongs to
// the whole process, so TearDown puts the old one back, and does so before tmp_ is destroyed. tmp_
// must stay declared above dir_, which is initialised from it.
class SiteRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "root/device.config");
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }
  // The path is relative to dir_, not to root. The temporary stream closes at the end of the
  // statement, so the text is on disk before the next call, and writing the same path again
  // replaces the old content.
  void Write(const std::string& rel, const std::string& text) { std::ofstream(dir_ / rel) << text; }
  const testkit::TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path();
  std::filesystem::path old_cwd_;
};

// No certificate files are created here, so the three paths are built from the root and the
// project code without needing the files to exist.
TEST_F(SiteRoot, IdentityAndCertificatePaths) {
  Write("root/device.config/config.json", R"({"projectcode":"P100","assetcode":"A-17"})");
  Write("framework.yaml", "spec:\n  appName: b\n");
  Write("root/device.config/app.json", R"({"AppInfoList":[{"AppName":"b","AppId":"app-9"}]})");
  const std::string root = (dir_ / "root").string();
  SiteIdentity site = LoadSiteIdentity(root);
  EXPECT_EQ(site.AppId, "app-9");
  EXPECT_EQ(site.Info.AssetCode, "A-17");
  EXPECT_EQ(site.RootCa, root + "/cert/AmazonRootCA1.pem");
  EXPECT_EQ(site.ClientKey, root + "/cert/P100-private.pem");
  EXPECT_EQ(site.FullCertChain, root + "/cert/P100-certificate.pem");
}

// All three files must exist, but each may be empty of settings: JSON null, an empty YAML document
// and an empty object all load. The project code is then empty, which leaves names that begin with
// the hyphen.
TEST_F(SiteRoot, EmptyCodesGiveEmptyPathParts) {
  Write("root/device.config/config.json", "null");
  Write("framework.yaml", "");
  Write("root/device.config/app.json", "{}");
  const std::string root = (dir_ / "root").string();
  SiteIdentity site = LoadSiteIdentity(root);
  EXPECT_EQ(site.ClientKey, root + "/cert/-private.pem");
  EXPECT_EQ(site.FullCertChain, root + "/cert/-certificate.pem");
  EXPECT_EQ(site.AppId, "");
}

// Each step supplies the file the previous one lacked, so the expected messages also fix the
// reading order: config.json, framework.yaml, app.json. EXPECT_EXIT runs the call in a child
// process, so exit code 2 does not end the test run, and matches the text against what the child
// wrote to stderr.
TEST_F(SiteRoot, MissingOrMalformedFilesStopTheProcess) {
  const std::string root = (dir_ / "root").string();
  EXPECT_EXIT(LoadSiteIdentity(root), ::testing::ExitedWithCode(2),
              "panic: open " + root + "/device.config/config.json: no such file or directory");
  Write("root/device.config/config.json", "{");
  EXPECT_EXIT(LoadSiteIdentity(root), ::testing::ExitedWithCode(2),
              "panic: " + root + "/device.config/config.json: invalid JSON");
  Write("root/device.config/config.json", "{}");
  EXPECT_EXIT(LoadSiteIdentity(root), ::testing::ExitedWithCode(2),
              "panic: open ./framework.yaml: no such file or directory");
  Write("framework.yaml", "spec: x\n");
  EXPECT_EXIT(LoadSiteIdentity(root), ::testing::ExitedWithCode(2),
              "panic: ./framework.yaml: line 1: key \"spec\": expected a mapping");
  Write("framework.yaml", "spec:\n  appName: b\n");
  EXPECT_EXIT(LoadSiteIdentity(root), ::testing::ExitedWithCode(2),
              "panic: open " + root + "/device.config/app.json: no such file or directory");
}

TEST(LocalTime, HonoursTheZone) {
  const char* old = ::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC0", 1);
  std::string utc = LocalTimeNow();
  ::setenv("TZ", "CET-1", 1);
  // POSIX zone strings count hours west of Greenwich as positive, so CET-1 is one hour east and
  // prints as +0100.
  std::string cet = LocalTimeNow();
  // Restored before the checks, for later tests in this process. An unset TZ is removed again, not
  // set to empty, because the two can select different zones.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_TRUE(std::regex_match(utc, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000 UTC)")))
      << utc;
  EXPECT_NE(cet.find(" +0100 CET"), std::string::npos) << cet;
}

}  // namespace
