/*
 * Exercises the configuration loader end to end: each case writes TOML text into a fresh temporary
 * directory, optionally sets environment variables, builds a loader with NewConfigLoader and calls
 * UpdateConfig, then either inspects the loaded fields or compares the error text exactly.
 * runCases drives the table-driven tests, with TTempDir and TScopedEnv undoing their file and
 * environment changes when each case ends. The expectations pin down validation order, clamping of
 * numeric fields, lenient type conversion, case-insensitive keys, environment overrides, the order
 * in which candidate file names are tried, and how the directory string is expanded. Because error
 * messages are compared character for character, any wording change in the loader must be mirrored
 * here.
 */
#include "WConfigLoader/ConfigLoader.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using WConfigLoader::NewConfigLoader;
using WConfigLoader::TConfigLoader;

// Holds a uniquely named directory under the system temp path and removes it with all its contents
// when the object is destroyed.
class TTempDir {
  public:
    TTempDir() {
        // mkdtemp replaces the trailing XXXXXX in the buffer in place, so the string's writable
        // data() is passed and path_ is assigned only after it has been filled in; failure throws
        // so no case runs against a missing directory.
        std::string tmpl = (fs::temp_directory_path() / "quorvane-cfg-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TTempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    void write(const std::string& name, const std::string& text) const {
        // Creates intermediate directories so nested names such as etc/config.toml can be written;
        // for a plain name the parent is the existing root and nothing changes.
        fs::create_directories(fs::path(path_ / fs::path(name)).parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before any loader reads the file.
        std::ofstream(path_ + "/" + name) << text;
    }

  private:
    std::string path_;
};

// Sets variables for one scope and puts back what was there before.
class TScopedEnv {
  public:
    explicit TScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
        for (const auto& [name, value] : vars) {
            // The old value is copied into a std::string before setenv runs, since setenv may
            // invalidate the pointer getenv returned; a null result is saved as nullopt so the
            // destructor can tell an unset variable from an empty one.
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // Previous values are set again, and names that had none are removed entirely rather than left
    // as empty strings.
    ~TScopedEnv() {
        for (const auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One table-driven case: an empty error means the load must succeed and check, when set, runs on
// the loaded loader; env entries apply only while this case runs.
struct TCase {
    std::string name = {};
    std::string text = {};
    std::string error = {};  // exact message; empty when the file must be accepted
    std::function<void(const TConfigLoader&)> check = nullptr;
    std::vector<std::pair<std::string, std::string>> env = {};
};

// Each case gets its own environment scope and directory, constructed in that order so the
// directory and its file are removed before the variables are restored.
void runCases(const std::vector<TCase>& cases) {
    for (const TCase& c : cases) {
        // Tags every failure below with the case name, since all cases share one test body.
        SCOPED_TRACE(c.name);
        TScopedEnv env(c.env);
        TTempDir dir;
        dir.write("config.toml", c.text);
        TConfigLoader cfg = NewConfigLoader(dir.path(), "config", "toml");
        HError::TStatus st = cfg.UpdateConfig();
        if (c.error.empty()) {
            // gtest evaluates the streamed message only when the expectation fails, so error() is
            // read only on a failed status.
            EXPECT_TRUE(st.ok()) << st.error().Error();
            // check runs only after a successful load so it never inspects a partially filled
            // loader; it may be null for cases that only assert acceptance.
            if (st.ok() && c.check) c.check(cfg);
        } else {
            EXPECT_FALSE(st.ok());
            // The message is compared only once failure is confirmed, so a wrongly accepted file
            // reports a single failure instead of also reading error() from an ok status.
            if (!st.ok()) {
                EXPECT_EQ(st.error().Error(), c.error);
            }
        }
    }
}

// Minimal CollectionEngine and Logging sections prefixed to most cases; its VerboseLevel of 1 is
// the file value the environment-override cases expect to see kept or replaced.
const std::string kSections = R"(
[CollectionEngine]
OutputDir = "/srv/records"
[Logging]
Output = "/var/log/quorvane.log"
VerboseLevel = 1
)";

// Builds one client table holding the six keys a GENERIC client needs to pass validation; extra
// lines go first in the table, so callers can add keys such as Enable or Topic, or a second
// spelling of a key. With no extra text the table just gets a blank line.
std::string genericClient(const std::string& table, const std::string& extra = "") {
    return "[" + table + "]\n" + extra +
           "\nModuleType = \"GENERIC\"\nDriverType = \"MQTT\"\nBrokerIP = \"10.0.0.1\"\n"
           "BrokerPORT = \"1883\"\nModuleName = \"Furnace\"\nFileExtension = \"csv\"\n";
}

// Validation runs client by client in a fixed order (ModuleType, DriverType, BrokerIP, BrokerPORT,
// then the GENERIC-only ModuleName and FileExtension) and the first failure is reported, so each
// case breaks one key while keeping the earlier ones valid; ModuleType matches only exact
// upper-case names.
TEST(ConfigLoader, ValidationRules) {
    runCases({
        {.name = "generic client accepted, id from the table key",
         .text = kSections + genericClient("Clients.Line1", "Enable = true\nTopic = \"t/1\""),
         .check =
             [](const TConfigLoader& c) {
                 ASSERT_EQ(c.Clients.size(), 1u);
                 // The table key Line1 becomes both the map key and ClientID in lower case.
                 const auto& p = c.Clients.at("line1");
                 EXPECT_EQ(p.ClientID, "line1");
                 EXPECT_TRUE(p.Enable);
                 EXPECT_EQ(p.ModuleType, "GENERIC");
                 EXPECT_EQ(p.BrokerIP, "10.0.0.1");
                 EXPECT_EQ(p.BrokerPORT, "1883");
                 EXPECT_EQ(p.Topic, "t/1");
                 EXPECT_EQ(p.ModuleName, "Furnace");
                 EXPECT_EQ(p.FileExtension, "csv");
                 // Keys absent from the table come back as empty strings rather than failing.
                 EXPECT_EQ(p.Username, "");
             }},
        {.name = "module type is case-sensitive",
         .text = kSections + "[Clients.plc1]\nModuleType = \"generic\"\nDriverType = \"MQTT\"\n",
         .error = "the parameter ModuleType inside plc1 client is not properly set"},
        {.name = "module type checked before everything else",
         .text = kSections + "[Clients.plc1]\nModuleType = \"OTHER\"\n",
         .error = "the parameter ModuleType inside plc1 client is not properly set"},
        {.name = "driver type",
         .text = kSections +
                 "[Clients.plc1]\nModuleType = \"VRAX\"\nDriverType = \"mqtt\"\nBrokerIP = \"h\"\n",
         .error = "the parameter DriverType inside plc1 client is not properly set"},
        {.name = "disabled client still validated",
         .text = kSections +
                 "[Clients.plc1]\nEnable = false\nModuleType = \"QIV\"\nDriverType = \"MQTT\"\n"
                 "BrokerPORT = \"1883\"\n",
         .error = "the parameter BrokerIP inside plc1 client is not set"},
        {.name = "broker port",
         .text = kSections +
                 "[Clients.plc1]\nModuleType = \"QIV\"\nDriverType = \"MQTT\"\nBrokerIP = \"h\"\n",
         .error = "the parameter BrokerPORT inside plc1 client is not set"},
        {.name = "generic needs a module name",
         .text = kSections + "[Clients.plc1]\nModuleType = \"GENERIC\"\nDriverType = \"MQTT\"\n"
                             "BrokerIP = \"h\"\nBrokerPORT = \"1\"\nFileExtension = \"csv\"\n",
         .error = "the parameter ModuleName inside plc1 client is not set -> Mode : GENERIC USED"},
        {.name = "generic needs a file extension",
         .text = kSections + "[Clients.plc1]\nModuleType = \"GENERIC\"\nDriverType = \"MQTT\"\n"
                             "BrokerIP = \"h\"\nBrokerPORT = \"1\"\nModuleName = \"M\"\n",
         .error =
             "the parameter FileExtension inside plc1 client is not set -> Mode : GENERIC USED"},
        {.name = "analyzers need neither module name nor extension",
         .text = kSections + "[Clients.a]\nModuleType = \"VRAX\"\nDriverType = \"MQTT\"\nBrokerIP "
                             "= \"h\"\nBrokerPORT = \"x\"\n"
                             "[Clients.b]\nModuleType = \"QIV\"\nDriverType = \"MQTT\"\nBrokerIP = "
                             "\"h\"\nBrokerPORT = \"1\"\n",
         .check = [](const TConfigLoader& c) { EXPECT_EQ(c.Clients.size(), 2u); }},
        {.name = "trusted directory path",
         .text = kSections + "[TrustedDirectories.Logs]\nDisplayName = \"Logs\"\n",
         .error = "the parameter DirPath inside logs is not set"},
        {.name = "trusted directory label",
         .text = kSections + "[TrustedDirectories.Logs]\nDirPath = \"/var/log\"\n",
         .error = "the parameter DisplayName inside logs is not set"},
        {.name = "clients are checked before trusted directories",
         .text = kSections + "[TrustedDirectories.d]\n[Clients.c]\nModuleType = \"X\"\n",
         .error = "the parameter ModuleType inside c client is not properly set"},
        {.name = "missing sections are empty",
         .text = "",
         .check =
             [](const TConfigLoader& c) {
                 // An empty file is accepted: both maps are empty, the two path fields fall back
                 // to ".", and the other fields shown keep zero or empty values.
                 EXPECT_TRUE(c.Clients.empty());
                 EXPECT_TRUE(c.TrustedDirs.empty());
                 EXPECT_EQ(c.CollectionEngine.OutputDir, ".");
                 EXPECT_EQ(c.Logging.Output, ".");
                 EXPECT_EQ(c.Logging.VerboseLevel, 0);
                 EXPECT_EQ(c.ServerSettings.IPAddress, "");
                 EXPECT_EQ(c.ServerSettings.Port, "");
             }},
    });
}

// Out-of-range numbers are clamped rather than rejected, and directory strings are lexically
// normalized.
TEST(ConfigLoader, ClampingAndPathCleaning) {
    const std::string text = R"(
[CollectionEngine]
OutputDir = "data//2024/./x/"
SplitSizeMB = 5000
SamplingTimeSeconds = -5
[Logging]
Output = ""
SplitSizeInMB = 2000
MaxBackupFiles = -3
MaxAgeInDay = 400
VerboseLevel = 9
)";
    runCases({
        {.name = "upper bounds and cleaning",
         .text = text,
         .check =
             [](const TConfigLoader& c) {
                 // Repeated slashes, "." segments and the trailing slash are removed:
                 // data//2024/./x/ becomes data/2024/x.
                 EXPECT_EQ(c.CollectionEngine.OutputDir, "data/2024/x");
                 // Traced from the file above: split size 5000 becomes 1000, log size 2000 becomes
                 // 1000, age 400 becomes 365, verbosity 9 becomes 5, and negatives such as -5 and
                 // -3 become 0.
                 EXPECT_EQ(c.CollectionEngine.SplitSizeMB, 1000);
                 EXPECT_EQ(c.CollectionEngine.SamplingTimeSeconds, 0);
                 // An empty Output is replaced by "." just like a missing one.
                 EXPECT_EQ(c.Logging.Output, ".");
                 EXPECT_EQ(c.Logging.SplitSizeInMB, 1000);
                 EXPECT_EQ(c.Logging.MaxBackupFiles, 0);
                 EXPECT_EQ(c.Logging.MaxAgeInDay, 365);
                 EXPECT_EQ(c.Logging.VerboseLevel, 5);
             }},
        {.name = "lower bounds, no upper bound for sampling",
         .text = "[CollectionEngine]\nSplitSizeMB = -1\nSamplingTimeSeconds = 86400000\n"
                 "[Logging]\nVerboseLevel = -4\nMaxAgeInDay = -1\nMaxBackupFiles = "
                 "1001\nSplitSizeInMB = -7\n",
         .check =
             [](const TConfigLoader& c) {
                 // Lower bounds: sizes and age floor at 0 and verbosity at -1 (-4 becomes -1),
                 // while MaxBackupFiles caps at 1000 (1001 becomes 1000).
                 EXPECT_EQ(c.CollectionEngine.SplitSizeMB, 0);
                 // SamplingTimeSeconds has only a lower bound, so 86400000 passes unchanged.
                 EXPECT_EQ(c.CollectionEngine.SamplingTimeSeconds, 86400000);
                 EXPECT_EQ(c.Logging.VerboseLevel, -1);
                 EXPECT_EQ(c.Logging.MaxAgeInDay, 0);
                 EXPECT_EQ(c.Logging.MaxBackupFiles, 1000);
                 EXPECT_EQ(c.Logging.SplitSizeInMB, 0);
             }},
    });
}

// Values of the wrong TOML type are converted when a reading exists, and otherwise fail with a
// message naming the lower-cased dotted key and the target type.
TEST(ConfigLoader, LenientConversions) {
    // Among the error cases, 08 fails because the leading zero selects octal, a bare 0x has no
    // digits, the text one past the int64 maximum is out of range, and inf has no integer value.
    runCases({
        {.name = "numbers and flags as text",
         .text =
             kSections +
             "[Clients.c]\nModuleType = \"VRAX\"\nDriverType = \"MQTT\"\nBrokerIP = \"h\"\n"
             "BrokerPORT = 1883\nUsername = true\nPassword = false\nTopic = 2.5\nModuleID = 1e20\n"
             "[ServerSettings]\nPort = 3000\nIPAddress = -0.125\n",
         .check =
             [](const TConfigLoader& c) {
                 const auto& p = c.Clients.at("c");
                 // Scalars read as strings are formatted: integers in decimal, booleans as 1 or 0,
                 // floats in shortest form, and 1e20 written out as all 21 digits rather than in
                 // exponent form.
                 EXPECT_EQ(p.BrokerPORT, "1883");
                 EXPECT_EQ(p.Username, "1");
                 EXPECT_EQ(p.Password, "0");
                 EXPECT_EQ(p.Topic, "2.5");
                 EXPECT_EQ(p.ModuleID, "100000000000000000000");
                 EXPECT_EQ(c.ServerSettings.Port, "3000");
                 EXPECT_EQ(c.ServerSettings.IPAddress, "-0.125");
             }},
        {.name = "text, flags and fractions as integers",
         .text = "[CollectionEngine]\nSplitSizeMB = \"0x10\"\nSamplingTimeSeconds = \"010\"\n"
                 "[Logging]\nVerboseLevel = \"-1\"\nMaxAgeInDay = \"0o17\"\nMaxBackupFiles = "
                 "\"0b101\"\n"
                 "SplitSizeInMB = true\n",
         .check =
             [](const TConfigLoader& c) {
                 // Integer text accepts base prefixes: 0x10 is 16, a leading zero makes 010 octal
                 // 8, 0o17 is 15 and 0b101 is 5; the boolean true reads as 1.
                 EXPECT_EQ(c.CollectionEngine.SplitSizeMB, 16);
                 EXPECT_EQ(c.CollectionEngine.SamplingTimeSeconds, 8);
                 EXPECT_EQ(c.Logging.VerboseLevel, -1);
                 EXPECT_EQ(c.Logging.MaxAgeInDay, 15);
                 EXPECT_EQ(c.Logging.MaxBackupFiles, 5);
                 EXPECT_EQ(c.Logging.SplitSizeInMB, 1);
             }},
        {.name = "empty text is 0, fractions truncate, sign allowed",
         .text = "[CollectionEngine]\nSplitSizeMB = \"\"\nSamplingTimeSeconds = 7.9\n"
                 "[Logging]\nVerboseLevel = -0.9\nMaxAgeInDay = \"+12\"\nMaxBackupFiles = false\n",
         .check =
             [](const TConfigLoader& c) {
                 // Empty text reads as 0, floats truncate toward zero (7.9 to 7, -0.9 to 0), and a
                 // leading plus sign is allowed.
                 EXPECT_EQ(c.CollectionEngine.SplitSizeMB, 0);
                 EXPECT_EQ(c.CollectionEngine.SamplingTimeSeconds, 7);
                 EXPECT_EQ(c.Logging.VerboseLevel, 0);
                 EXPECT_EQ(c.Logging.MaxAgeInDay, 12);
                 EXPECT_EQ(c.Logging.MaxBackupFiles, 0);
             }},
        {.name = "text as flag",
         .text = kSections + genericClient("Clients.a", "Enable = \"T\"") +
                 genericClient("Clients.b", "Enable = \"\"") +
                 genericClient("Clients.c", "Enable = \"True\"") +
                 genericClient("Clients.d", "Enable = \"0\""),
         .check =
             [](const TConfigLoader& c) {
                 // Flag text accepts T and True as true and 0 as false; empty text also counts as
                 // false, while yes is rejected by a later case.
                 EXPECT_TRUE(c.Clients.at("a").Enable);
                 EXPECT_FALSE(c.Clients.at("b").Enable);
                 EXPECT_TRUE(c.Clients.at("c").Enable);
                 EXPECT_FALSE(c.Clients.at("d").Enable);
             }},
        {.name = "bad integer text",
         .text = "[Logging]\nVerboseLevel = \"abc\"\n",
         .error = "cannot parse 'logging.verboselevel' as int: parsing \"abc\": invalid syntax"},
        {.name = "octal digit out of base",
         .text = "[CollectionEngine]\nSplitSizeMB = \"08\"\n",
         .error =
             "cannot parse 'collectionengine.splitsizemb' as int: parsing \"08\": invalid syntax"},
        {.name = "bare prefix",
         .text = "[CollectionEngine]\nSplitSizeMB = \"0x\"\n",
         .error =
             "cannot parse 'collectionengine.splitsizemb' as int: parsing \"0x\": invalid syntax"},
        {.name = "integer text out of range",
         .text = "[Logging]\nMaxAgeInDay = \"9223372036854775808\"\n",
         .error = "cannot parse 'logging.maxageinday' as int: parsing \"9223372036854775808\": "
                  "value out of range"},
        {.name = "fraction out of range",
         .text = "[Logging]\nMaxAgeInDay = inf\n",
         .error = "cannot parse 'logging.maxageinday' as int: +Inf is out of range"},
        {.name = "bad flag text",
         .text = kSections + genericClient("Clients.Line1", "Enable = \"yes\""),
         .error = "cannot parse 'clients.line1.enable' as bool: parsing \"yes\": invalid syntax"},
        {.name = "number as flag",
         .text = kSections + genericClient("Clients.Line1", "Enable = 1"),
         .error = "cannot parse 'clients.line1.enable' as bool: unsupported value of type integer"},
        {.name = "array where text is expected",
         .text = kSections + "[Clients.Line1]\nBrokerIP = [\"a\"]\n",
         .error =
             "cannot parse 'clients.line1.brokerip' as string: unsupported value of type array"},
        {.name = "table where an integer is expected",
         .text = "[Logging.VerboseLevel]\nx = 1\n",
         .error = "cannot parse 'logging.verboselevel' as int: unsupported value of type table"},
        {.name = "date where text is expected",
         .text = "[ServerSettings]\nPort = 2024-01-01\n",
         .error = "cannot parse 'serversettings.port' as string: unsupported value of type date"},
        {.name = "scalar where a section is expected",
         .text = "Logging = 3\n",
         .error = "cannot parse 'logging' as table: unsupported value of type integer"},
        {.name = "scalar where a client table is expected",
         .text = "[Clients]\nline1 = \"x\"\n",
         .error = "cannot parse 'clients.line1' as table: unsupported value of type string"},
    });
}

// Table and key names are lower-cased before lookup, so any spelling matches, but two spellings
// that lower-case to the same path are rejected as duplicates at the first level where they
// collide.
TEST(ConfigLoader, KeysIgnoreCase) {
    // Clients.a and clients.b collide at the clients level, because the two spellings form
    // separate parent tables before lower-casing.
    runCases({
        {.name = "keys and table names lower-cased",
         .text = "[COLLECTIONENGINE]\nOUTPUTDIR = \"/d\"\n[logging]\nverboselevel = 2\n"
                 "[ServerSettings]\nPUBLICPATH = \"/rec\"\nstaticFolderPath = \"./web\"\n"
                 "[TrustedDirectories.Logs]\nDIRPATH = \"/var/log\"\nDisplayname = \"Logs\"\n"
                 "[CLIENTS.PLC_A]\nmoduletype = \"VRAX\"\nDRIVERTYPE = \"MQTT\"\nBrokerIp = \"h\"\n"
                 "brokerport = \"1\"\nClientID = \"other\"\nUnknownKey = [1, 2]\n[Extra.Nested]\nx "
                 "= 1\n",
         .check =
             [](const TConfigLoader& c) {
                 // Upper, lower and mixed spellings of section and key names all land in the same
                 // fields.
                 EXPECT_EQ(c.CollectionEngine.OutputDir, "/d");
                 EXPECT_EQ(c.Logging.VerboseLevel, 2);
                 EXPECT_EQ(c.ServerSettings.PublicPath, "/rec");
                 EXPECT_EQ(c.ServerSettings.StaticFolderPath, "./web");
                 ASSERT_EQ(c.TrustedDirs.count("logs"), 1u);
                 EXPECT_EQ(c.TrustedDirs.at("logs").DisplayName, "Logs");
                 ASSERT_EQ(c.Clients.count("plc_a"), 1u);
                 // The file's own ClientID key does not override the id taken from the table key,
                 // and the unknown key and the extra table are ignored without error.
                 EXPECT_EQ(c.Clients.at("plc_a").ClientID, "plc_a");
                 EXPECT_EQ(c.Clients.at("plc_a").BrokerIP, "h");
             }},
        {.name = "two tables equal after lower-casing",
         .text = kSections + genericClient("Clients.Line1") + genericClient("clients.line1"),
         .error = "key 'clients.line1' is defined more than once (keys are not case-sensitive)"},
        {.name = "sections equal after lower-casing",
         .text = kSections + genericClient("Clients.a") + genericClient("clients.b"),
         .error = "key 'clients' is defined more than once (keys are not case-sensitive)"},
        {.name = "client tables equal after lower-casing, same parent",
         .text = kSections + genericClient("Clients.Line1") + genericClient("Clients.line1"),
         .error = "key 'clients.line1' is defined more than once (keys are not case-sensitive)"},
        {.name = "two keys equal after lower-casing",
         .text = kSections + genericClient("Clients.a", "Topic = \"x\"\ntopic = \"y\""),
         .error = "key 'clients.a.topic' is defined more than once (keys are not case-sensitive)"},
    });
}

// A non-empty environment variable named by the upper-cased dotted key path replaces a value the
// file defines; its text is converted and clamped just like file text.
TEST(ConfigLoader, EnvironmentOverrides) {
    // Enable and Password are written into the file so the overrides have values to replace, since
    // variables for keys absent from the file are not read.
    const std::string text =
        kSections + genericClient("Clients.Line1", "Enable = false\nPassword = \"\"");
    // In the last case the variable text -0x10 parses as -16 and is then clamped to the verbosity
    // floor of -1.
    runCases({
        {.name = "variable replaces the file's value",
         .text = text,
         .check = [](const TConfigLoader& c) { EXPECT_EQ(c.Logging.VerboseLevel, 3); },
         .env = {{"LOGGING.VERBOSELEVEL", "3"}}},
        {.name = "empty variable leaves the file's value",
         .text = text,
         .check = [](const TConfigLoader& c) { EXPECT_EQ(c.Logging.VerboseLevel, 1); },
         .env = {{"LOGGING.VERBOSELEVEL", ""}}},
        {.name = "variable for a key absent from the file is not read",
         .text = text,
         .check = [](const TConfigLoader& c) { EXPECT_EQ(c.Logging.MaxAgeInDay, 0); },
         .env = {{"LOGGING.MAXAGEINDAY", "7"}}},
        {.name = "client keys by their lower-cased path; text converted like the file's",
         .text = text,
         .check =
             [](const TConfigLoader& c) {
                 // The client section is reached through its lower-cased path, and the text true
                 // converts to a flag just as a string in the file would.
                 const auto& p = c.Clients.at("line1");
                 EXPECT_EQ(p.BrokerIP, "10.9.9.9");
                 EXPECT_TRUE(p.Enable);
                 EXPECT_EQ(p.Password, "s3cret");
             },
         .env = {{"CLIENTS.LINE1.BROKERIP", "10.9.9.9"},
                 {"CLIENTS.LINE1.ENABLE", "true"},
                 {"CLIENTS.LINE1.PASSWORD", "s3cret"}}},
        {.name = "variable text that is no integer",
         .text = text,
         .error = "cannot parse 'logging.verboselevel' as int: parsing \"loud\": invalid syntax",
         .env = {{"LOGGING.VERBOSELEVEL", "loud"}}},
        {.name = "variable text that is a clamped integer",
         .text = text,
         .check = [](const TConfigLoader& c) { EXPECT_EQ(c.Logging.VerboseLevel, -1); },
         .env = {{"LOGGING.VERBOSELEVEL", "-0x10"}}},
    });
}

// Builds a loader and returns only the status, for cases where the loaded fields do not matter.
HError::TStatus loadFrom(const std::string& dir) {
    TConfigLoader cfg = NewConfigLoader(dir, "config", "toml");
    return cfg.UpdateConfig();
}

// Each block uses its own directory so files from one scenario cannot satisfy another.
TEST(ConfigLoader, FileLookup) {
    {
        SCOPED_TRACE("nothing there");
        TTempDir dir;
        // Neither a file with an extra suffix nor a directory named like a candidate counts as a
        // config file.
        dir.write("config.toml.bak", "");
        fs::create_directory(dir.path() + "/config.json");
        // The trailing /./ passed here is absent from the expected message, so the directory is
        // normalized before it is reported.
        HError::TStatus st = loadFrom(dir.path() + "/./");
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().Error(),
                  "Config File \"config\" Not Found in \"[" + dir.path() + "]\"");
    }
    {
        SCOPED_TRACE("config.json comes before config.toml and is read as TOML");
        TTempDir dir;
        // Both files hold TOML; config.json wins even though toml was the requested type, and its
        // content is parsed as TOML.
        dir.write("config.json", "[Logging]\nVerboseLevel = 2\n");
        dir.write("config.toml", "[Logging]\nVerboseLevel = 1\n");
        TConfigLoader cfg = NewConfigLoader(dir.path(), "config", "toml");
        ASSERT_TRUE(cfg.UpdateConfig().ok());
        EXPECT_EQ(cfg.Logging.VerboseLevel, 2);

        // Once config.json holds JSON, the TOML parser rejects it, showing the extension does not
        // select the format.
        dir.write("config.json", "{\"Logging\": {\"VerboseLevel\": 2}}\n");
        HError::TStatus st = loadFrom(dir.path());
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().Error().starts_with("While parsing config: ")) << st.error().Error();
    }
    {
        SCOPED_TRACE("a directory is skipped; the name without extension comes last");
        TTempDir dir;
        // A directory named config.toml is skipped, leaving the bare name config as the only
        // candidate.
        fs::create_directory(dir.path() + "/config.toml");
        dir.write("config", "[Logging]\nVerboseLevel = 4\n");
        TConfigLoader cfg = NewConfigLoader(dir.path(), "config", "toml");
        ASSERT_TRUE(cfg.UpdateConfig().ok());
        EXPECT_EQ(cfg.Logging.VerboseLevel, 4);
        // Adding config.ini takes precedence over the bare name, checked with a newly built
        // loader.
        dir.write("config.ini", "[Logging]\nVerboseLevel = 3\n");
        cfg = NewConfigLoader(dir.path(), "config", "toml");
        ASSERT_TRUE(cfg.UpdateConfig().ok());
        EXPECT_EQ(cfg.Logging.VerboseLevel, 3);
    }
    {
        SCOPED_TRACE("parse error names the position");
        TTempDir dir;
        dir.write("config.toml", "[Logging]\nVerboseLevel = = 1\n");
        HError::TStatus st = loadFrom(dir.path());
        ASSERT_FALSE(st.ok());
        const std::string& msg = st.error().Error();
        EXPECT_TRUE(msg.starts_with("While parsing config: ")) << msg;
        EXPECT_NE(msg.find(" at line 2, column "), std::string::npos) << msg;
    }
    {
        SCOPED_TRACE("duplicate key is a parse error");
        TTempDir dir;
        dir.write("config.toml", "[Logging]\nOutput = \"a\"\nOutput = \"b\"\n");
        HError::TStatus st = loadFrom(dir.path());
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.error().Error().find("While parsing config: "), std::string::npos);
        EXPECT_NE(st.error().Error().find("at line 3"), std::string::npos) << st.error().Error();
    }
}

// The directory argument may contain $VAR or ${VAR} references, . and .. segments, or a relative
// path; every form here must reach the same files.
TEST(ConfigLoader, DirectoryResolution) {
    TTempDir home;
    home.write("etc/config.toml", "[Logging]\nVerboseLevel = 2\n");
    home.write("config.toml", "[Logging]\nVerboseLevel = 3\n");
    // HOME and the substitution variable are restored when env leaves scope at the end of the
    // test.
    TScopedEnv env({{"HOME", home.path()}, {"QUORVANE_TEST_SUB", "etc"}});
    const std::string parent = fs::path(home.path()).parent_path().string();
    // parent and leaf let a relative path reach the tree once the working directory is moved to
    // parent.
    const std::string leaf = fs::path(home.path()).filename().string();

    struct TDirCase {
        std::string dir;
        int64_t level;
    };
    // Traced: $HOME/$QUORVANE_TEST_UNSET_VAR/etc expands the variable with no value to nothing,
    // and the resulting double slash collapses, giving the same $HOME/etc directory.
    const std::vector<TDirCase> cases = {
        {"$HOME", 3},
        {"$HOME/etc", 2},
        {"$HOME/$QUORVANE_TEST_SUB", 2},
        {"${HOME}/${QUORVANE_TEST_SUB}/", 2},
        {"$HOME/etc/../etc/.", 2},
        {"$HOME/$QUORVANE_TEST_UNSET_VAR/etc", 2},
        {leaf + "/etc", 2},  // relative to the working directory
    };
    const fs::path cwd = fs::current_path();
    // The working directory is process-wide, so it is changed only for the loop and the block
    // after it and put back at the end.
    fs::current_path(parent);
    for (const TDirCase& c : cases) {
        SCOPED_TRACE(c.dir);
        TConfigLoader cfg = NewConfigLoader(c.dir, "config", "toml");
        HError::TStatus st = cfg.UpdateConfig();
        EXPECT_TRUE(st.ok()) << st.error().Error();
        EXPECT_EQ(cfg.Logging.VerboseLevel, c.level);
        // configDirPath keeps the string exactly as passed; only the lookup uses the expanded
        // path.
        EXPECT_EQ(cfg.configDirPath, c.dir);
    }
    {
        SCOPED_TRACE("not-found message shows the resolved directory");
        // Traced: $HOME/nowhere/..//missing resolves to the home tree's missing subdirectory, and
        // that resolved form, not the raw string, appears in the message.
        HError::TStatus st = loadFrom("$HOME/nowhere/..//missing");
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().Error(),
                  "Config File \"config\" Not Found in \"[" + home.path() + "/missing]\"");
    }
    fs::current_path(cwd);
}

// Loads the repository's sample configuration; QUORVANE_SOURCE_DIR must be a string literal
// because it is joined with "/config" by literal concatenation, and these expectations must change
// whenever the sample file does.
TEST(ConfigLoader, SampleConfigurationLoads) {
    TConfigLoader cfg = NewConfigLoader(QUORVANE_SOURCE_DIR "/config", "config", "toml");
    HError::TStatus st = cfg.UpdateConfig();
    ASSERT_TRUE(st.ok()) << st.error().Error();
    EXPECT_EQ(cfg.CollectionEngine.OutputDir, "data");
    EXPECT_EQ(cfg.CollectionEngine.SplitSizeMB, 5);
    EXPECT_EQ(cfg.ServerSettings.IPAddress, "127.0.0.1");
    EXPECT_EQ(cfg.ServerSettings.Port, "8080");
    EXPECT_EQ(cfg.ServerSettings.StaticFolderPath, "./web");
    // Map keys are the lower-cased table names, hence the lower-case lookups here.
    EXPECT_EQ(cfg.TrustedDirs.at("data").DisplayName, "Data");
    EXPECT_EQ(cfg.Logging.Output, "logs/quorvane.log");
    EXPECT_EQ(cfg.Logging.VerboseLevel, 0);
    // Exactly two clients, one GENERIC and one VRAX, so both validation paths are covered.
    ASSERT_EQ(cfg.Clients.size(), 2u);
    EXPECT_EQ(cfg.Clients.at("line1").ModuleType, "GENERIC");
    EXPECT_EQ(cfg.Clients.at("line1").FileExtension, "csv");
    EXPECT_EQ(cfg.Clients.at("press2").ModuleType, "VRAX");
    EXPECT_EQ(cfg.Clients.at("press2").Topic, "quorvane/demo/press2");
}

}  // namespace
