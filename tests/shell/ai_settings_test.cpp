/*
 * Checks how AI settings survive the trip to and from a TOML file in a data folder. The file tests
 * run save and load against a temporary folder and judge three things: the record that load hands
 * back, the bytes and permission bits on disk, and what else is left in the folder. Load has no
 * error result, so input it cannot use comes back as the defaults, while a failed save returns an
 * error with a message and causes. The record holds an API key, which is why several tests look
 * for copies, links and error texts that could carry it elsewhere.
 */
#include "shell/ai_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/llm.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using quillmat::ai_settings::AiSettings;
using quillmat::ai_settings::load_ai_settings;
using quillmat::ai_settings::save_ai_settings;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// One test requires that a finished save leaves nothing under this name, and another plants a link
// here to see that a save does not write through it.
const std::string TMP_NAME = "ai_settings.toml.quillmat-tmp";

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    // A failed stat gives 0, which can never equal the 0600 the tests expect, so a missing file
    // fails the check instead of passing unnoticed.
    if (::stat(p.c_str(), &st) != 0) return 0;
    // The mask drops the file type bits: a regular file with st_mode 0100600 comes out as 0600.
    // The setuid, setgid and sticky bits are kept, so they would show up as a difference too.
    return st.st_mode & 07777;
}

AiSettings with_model(std::string model) {
    auto s = AiSettings::defaults();
    s.model = std::move(model);
    return s;
}

}  // namespace

TEST(AiSettings, DefaultsAreTheServiceDefaults) {
    const auto d = AiSettings::defaults();
    EXPECT_EQ(d.api_base, quillmat::llm::DEFAULT_API_BASE);
    EXPECT_EQ(d.api_key, "");
    EXPECT_EQ(d.model, "gpt-4o-mini");
    EXPECT_EQ(d.api_protocol, "openai");
}

TEST(AiSettings, LoadReadsForgivingly) {
    struct Case {
        std::string name;
        std::optional<std::string> file;  // nullopt: no file
        AiSettings expected;
    };
    // Aggregate initialization goes by position, so the order is api_base, api_key, model,
    // api_protocol. Reordering the fields would silently swap values here and in the other braced
    // records.
    const AiSettings all{"http://h/v1", "sk-1", "m", "anthropic"};
    // Loading is all or nothing: one key of the wrong type or one syntax error discards the good
    // fields as well. A missing key is different, since it only leaves that field at its default.
    // The model inside [section] belongs to that table, so its integer value does not spoil the
    // top-level one.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, AiSettings::defaults()},
        {"only model", "model = \"gpt-x\"\n", with_model("gpt-x")},
        {"any order, other keys ignored",
         "api_protocol = 'anthropic'\nextra = 5\nmodel = \"m\"\napi_key = \"sk-1\"\napi_base = \"http://h/v1\"\n"
         "[section]\nmodel = 1\n",
         all},
        {"non-string key drops the good fields too", "api_base = \"http://h/v1\"\napi_key = 5\n",
         AiSettings::defaults()},
        {"key given twice", "model = \"a\"\nmodel = \"b\"\n", AiSettings::defaults()},
        {"syntax error", "model = \"a\"\napi_key = \n", AiSettings::defaults()},
        {"not UTF-8", "model = \"\xff\xfe\"\n", AiSettings::defaults()},
        {"empty file", "", AiSettings::defaults()},
    };
    for (const auto& c : cases) {
        // A new folder per case keeps the file of one case from being read by the next, which
        // matters for the case that has no file.
        TempDir data;
        if (c.file) write_file(data / "ai_settings.toml", *c.file);
        EXPECT_EQ(load_ai_settings(data.path()), c.expected) << c.name;
    }
}

TEST(AiSettings, FileThatIsAFolderGivesDefaults) {
    TempDir data;
    // The path exists but cannot be read as a file, so a mere existence check before reading would
    // not be enough.
    fs::create_directories(data / "ai_settings.toml");
    EXPECT_EQ(load_ai_settings(data.path()), AiSettings::defaults());
}

TEST(AiSettings, SaveWritesFourLinesInFieldOrder) {
    TempDir data;
    // The key is empty on purpose: the line for it must still be written, as the comparison below
    // shows.
    const AiSettings s{"https://x.test/v1", "", "m-1", "openai"};
    ASSERT_TRUE(save_ai_settings(data.path(), s));
    EXPECT_EQ(read_file(data / "ai_settings.toml"),
              "api_base = \"https://x.test/v1\"\napi_key = \"\"\nmodel = \"m-1\"\napi_protocol = \"openai\"\n");
    EXPECT_EQ(load_ai_settings(data.path()), s);
    EXPECT_FALSE(fs::exists(data / TMP_NAME));
}

TEST(AiSettings, AwkwardValuesRoundTrip) {
    // The fields hold what a quoted TOML string cannot contain as it stands, such as quotes,
    // backslashes, line breaks and control characters, along with outer spaces that must not be
    // trimmed. The last record shows that empty strings come back empty and are not replaced by
    // defaults.
    const std::vector<AiSettings> records = {
        {"  http://h:1/ \t", " sk-\"quoted\" ", "a\\b\\\\c", "line\nfeed\r\n"},
        {"'single' and \"\"\" triple", "\x01\x1f\x7f tab\t", "模型 🚀", ""},
        {"", "", "", ""},
    };
    for (const auto& s : records) {
        TempDir data;
        ASSERT_TRUE(save_ai_settings(data.path(), s));
        EXPECT_EQ(load_ai_settings(data.path()), s) << read_file(data / "ai_settings.toml");
    }
}

TEST(AiSettings, SaveCreatesMissingDataFolders) {
    TempDir root;
    // Neither a nor b exists yet, so save has to create two levels.
    const auto data = root / "a" / "b";
    ASSERT_TRUE(save_ai_settings(data, with_model("x")));
    EXPECT_EQ(load_ai_settings(data).model, "x");
}

TEST(AiSettings, FileIsOwnerOnlyAndWiderFilesAreNarrowedAtSave) {
    TempDir data;
    ASSERT_TRUE(save_ai_settings(data.path(), with_model("first")));
    EXPECT_EQ(mode_of(data / "ai_settings.toml"), 0600u);

    // Written by someone else with wider permissions: still read, narrowed at the next save.
    write_file(data / "ai_settings.toml", "model = \"wide\"\n");
    // Set explicitly, so the test does not depend on the mode that write_file happens to leave.
    fs::permissions(data / "ai_settings.toml", fs::perms(0644));
    EXPECT_EQ(load_ai_settings(data.path()).model, "wide");
    ASSERT_TRUE(save_ai_settings(data.path(), with_model("second")));
    EXPECT_EQ(mode_of(data / "ai_settings.toml"), 0600u);
    EXPECT_EQ(load_ai_settings(data.path()).model, "second");
}

TEST(AiSettings, FailedRenameLeavesNoCopyOfTheKey) {
    TempDir data;
    // A non-empty folder in place of the file makes the rename fail.
    write_file(data / "ai_settings.toml" / "keep", "x");

    AiSettings s = AiSettings::defaults();
    s.api_key = "sk-secret";
    const auto saved = save_ai_settings(data.path(), s);
    ASSERT_FALSE(saved);
    const auto target = (data / "ai_settings.toml").string();
    EXPECT_EQ(saved.error().message(), "Failed to finalize " + target);
    ASSERT_EQ(saved.error().causes().size(), 1u);
    // The chain joins the message with its causes, so this covers the nested text as well as the
    // outer message.
    EXPECT_EQ(saved.error().chain().find("sk-secret"), std::string::npos);
    // Only the blocking folder may remain. A temporary file that outlived the failed rename would
    // be listed here, and it would contain the key.
    for (const auto& entry : fs::directory_iterator(data.path())) {
        EXPECT_EQ(entry.path().filename(), "ai_settings.toml") << "left behind: " << entry.path();
    }
}

TEST(AiSettings, PlantedLinksAndLeftoversAreNotWrittenThrough) {
    TempDir data;
    TempDir elsewhere;
    ASSERT_TRUE(save_ai_settings(data.path(), with_model("old")));
    write_file(elsewhere / "victim", "untouched");
    // Opening the fixed temporary name for writing would follow this link and replace the contents
    // of victim.
    fs::create_symlink(elsewhere / "victim", data / TMP_NAME);
    write_file(data / ("ai_settings.toml.1-000000000000" + std::string(".quillmat-tmp")), "stale");

    AiSettings s = with_model("new");
    s.api_key = "sk-secret";
    ASSERT_TRUE(save_ai_settings(data.path(), s));
    EXPECT_EQ(read_file(elsewhere / "victim"), "untouched");
    // The planted link is still there, so the save neither renamed it into place nor needed to
    // clear it away first.
    EXPECT_TRUE(fs::is_symlink(data / TMP_NAME));
    EXPECT_FALSE(fs::is_symlink(data / "ai_settings.toml"));
    EXPECT_EQ(mode_of(data / "ai_settings.toml"), 0600u);
    EXPECT_EQ(load_ai_settings(data.path()), s);
}

TEST(AiSettings, DataFolderThatCannotBeMadeFails) {
    TempDir root;
    // A plain file as the parent makes creating the folder fail with "Not a directory", whatever
    // rights the test runs with.
    write_file(root / "plain", "not a folder");
    const auto data = root / "plain" / "data";
    const auto saved = save_ai_settings(data, with_model("new"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().chain(), "Failed to create data directory: " + data.string() + ": Not a directory");
}

TEST(AiSettings, ExtraKeysAreDroppedByTheNextSave) {
    TempDir data;
    // The extra value is a valid string, so the load succeeds. The key is lost because the record
    // has no field to carry it into the next save.
    write_file(data / "ai_settings.toml", "model = \"m\"\ntemperature = \"0.2\"\n");
    const auto loaded = load_ai_settings(data.path());
    ASSERT_EQ(loaded.model, "m");
    ASSERT_TRUE(save_ai_settings(data.path(), loaded));
    EXPECT_EQ(read_file(data / "ai_settings.toml").find("temperature"), std::string::npos);
}

TEST(AiSettings, JsonMembersInFieldOrder) {
    const AiSettings s{"b", "k", "m", "p"};
    // Comparing the dumped text pins the member order. With sorted keys, api_protocol would come
    // before model.
    EXPECT_EQ(quillmat::ai_settings::to_json(s).dump(),
              R"({"api_base":"b","api_key":"k","model":"m","api_protocol":"p"})");
}
