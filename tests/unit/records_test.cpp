#include "tuvrek/records.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"

namespace tuvrek {
namespace {

namespace fs = std::filesystem;

class RecordsFile : public testing::Test {
protected:
    void SetUp() override { env_.set("TUVREK_DISK_RUN_DIR", run_dir().string()); }
    fs::path run_dir() const { return dir_ / "run"; }
    fs::path file() const { return run_dir() / "mounts.json"; }
    void store(const std::string& content) { test::write_file(file(), content); }

    test::TempDir dir_;
    test::ScopedEnv env_;
};

TEST(RecordsSerialize, ExactLayout) {
    EXPECT_EQ(serialize_mount_records({}), "[]\n");
    EXPECT_EQ(serialize_mount_records({{"/dev/sdb2", "/mnt/mac", true}}),
              "[\n"
              "  {\n"
              "    \"device\": \"/dev/sdb2\",\n"
              "    \"target\": \"/mnt/mac\",\n"
              "    \"created_dir\": true\n"
              "  }\n"
              "]\n");
    EXPECT_EQ(serialize_mount_records({{"/dev/a", "/mnt/\"q\"\\", false}, {"/dev/b", "/mnt/caf\xC3\xA9", true}}),
              "[\n"
              "  {\n"
              "    \"device\": \"/dev/a\",\n"
              "    \"target\": \"/mnt/\\\"q\\\"\\\\\",\n"
              "    \"created_dir\": false\n"
              "  },\n"
              "  {\n"
              "    \"device\": \"/dev/b\",\n"
              "    \"target\": \"/mnt/caf\xC3\xA9\",\n"
              "    \"created_dir\": true\n"
              "  }\n"
              "]\n");
}

TEST(RecordsSerialize, InvalidUtf8IsWrittenAsReplacement) {
    // The library would throw on these bytes; the file must still be written.
    EXPECT_EQ(parse_mount_records(serialize_mount_records({{"/dev/a", "/mnt/\xFF", true}})),
              (std::vector<Record>{{"/dev/a", "/mnt/\xEF\xBF\xBD", true}}));
}

// Every element that has a record's shape reads, whatever the others hold; a file with anything else in
// it doesn't read whole, and a write keeps it aside.
TEST(RecordsParse, EveryRecordThatReadsAndWhetherTheWholeFileDid) {
    const Record a{"/dev/a", "/a", false};
    const Record b{"/dev/b", "/b", true};
    const std::vector<Record> one = {{"/dev/sdb2", "/mnt/mac", true}};
    const struct {
        const char* what;
        std::string text;
        std::vector<Record> records;
        bool whole;
    } cases[] = {
        {"empty array", "[]\n", {}, true},
        {"object form", R"([{"device":"/dev/sdb2","target":"/mnt/mac","created_dir":true}])", one, true},
        {"array form", R"([["/dev/sdb2","/mnt/mac",true]])", one, true},
        {"extra keys ignored", R"([{"created_dir":true,"x":1,"target":"/mnt/mac","device":"/dev/sdb2"}])", one, true},
        {"trailing white space", "[[\"/dev/sdb2\",\"/mnt/mac\",true]] \t\r\n\n", one, true},
        {"mixed forms keep order", R"([["/dev/a","/a",false],{"device":"/dev/b","target":"/b","created_dir":true}])",
         {a, b}, true},
        {"a replacement character written as text", "[[\"/dev/a\",\"/mnt/\xEF\xBF\xBD\",true]]",
         {{"/dev/a", "/mnt/\xEF\xBF\xBD", true}}, true},
        {"one bad element among good ones",
         R"([["/dev/a","/a",false],{"device":"/dev/x","target":"/x","created_dir":"yes"},["/dev/b","/b",true]])",
         {a, b}, false},
        {"cut short after an element", R"([["/dev/a","/a",false],{"device":"/dev/b","tar)", {a}, false},
        {"trailing comma", R"([["/dev/sdb2","/mnt/mac",true],])", one, false},
        {"missing created_dir", R"([["/dev/a","/a",false],{"device":"/dev/b","target":"/b"}])", {a}, false},
        {"created_dir as text", R"([{"device":"/dev/b","target":"/b","created_dir":"true"}])", {}, false},
        {"created_dir as number", R"([["/dev/b","/b",1]])", {}, false},
        {"device not text", R"([[7,"/b",true]])", {}, false},
        {"array of two", R"([["/dev/b","/b"]])", {}, false},
        {"array of four", R"([["/dev/b","/b",true,true]])", {}, false},
        {"element not a container", R"([["/dev/a","/a",false],"x"])", {a}, false},
        {"object at the top", R"({"device":"/dev/b","target":"/b","created_dir":true})", {}, false},
        {"an object of records at the top", R"({"x":["/dev/b","/b",true]})", {}, false},
        {"text after the array", "[[\"/dev/sdb2\",\"/mnt/mac\",true]] x", one, false},
        {"two arrays", "[] []", {}, false},
        {"not JSON", "records", {}, false},
        {"empty file", "", {}, false},
        // The bytes such a target stood for can't be known: that record isn't read, the others are.
        {"invalid UTF-8 in one target", "[[\"/dev/a\",\"/a\",false],[\"/dev/sdb2\",\"/mnt/\xFF\",true]]", {a}, false},
        {"invalid UTF-8 in another record", "[[\"/dev/a\",\"/a\",false],[\"/dev/\xC3\",\"/c\",true]]", {a}, false},
        {"a NUL in the target", R"([["/dev/a","/a",false],["/dev/sdb2","/mnt/full\u0000/x",true]])", {a}, false},
        {"a NUL in the device", R"([{"device":"/dev/sdb2\u0000","target":"/mnt/mac","created_dir":true}])", {}, false},
        {"huge number", "[1e400]", {}, false},
    };
    for (const auto& c : cases) {
        const ParsedRecords parsed = parse_mount_records_file(c.text);
        EXPECT_EQ(parsed.records, c.records) << c.what;
        EXPECT_EQ(parsed.whole, c.whole) << c.what;
        EXPECT_EQ(parse_mount_records(c.text), c.records) << c.what;
    }
}

TEST(RecordsPath, RunFolderJoining) {
    test::ScopedEnv env;
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "/run/tuvrek-disk/mounts.json"},
        {"/tmp/run", "/tmp/run/mounts.json"},
        {"/tmp/run/", "/tmp/run/mounts.json"},
        {"", "mounts.json"},
    };
    for (const auto& [value, path] : cases) {
        env.set("TUVREK_DISK_RUN_DIR", value);
        EXPECT_EQ(records_path(), path) << value.value_or("(unset)");
    }
}

TEST_F(RecordsFile, WriteCreatesTheRunFolderAndRoundTrips) {
    const std::vector<Record> records = {{"/dev/sdb2", "/mnt/mac", true}, {"/dev/sda1", "/mnt/My Disk", false}};
    ASSERT_FALSE(fs::exists(run_dir()));
    env_.set("TUVREK_DISK_RUN_DIR", (run_dir() / "deeper" / "still").string());
    ASSERT_TRUE(write_mount_records(records));
    EXPECT_EQ(test::read_file(run_dir() / "deeper" / "still" / "mounts.json"), serialize_mount_records(records));
    EXPECT_EQ(read_mount_records(), records);

    ASSERT_TRUE(write_mount_records({}));
    EXPECT_EQ(test::read_file(run_dir() / "deeper" / "still" / "mounts.json"), "[]\n");
}

TEST_F(RecordsFile, WriteReplacesTheFileWholeThroughATemporaryOne) {
    ASSERT_TRUE(write_mount_records({{"/dev/a", "/a", true}}));
    const std::string old_content = test::read_file(file());
    // A second name for the old file: rewriting in place would change what it shows.
    ASSERT_EQ(::link(file().c_str(), (dir_ / "old-mounts.json").c_str()), 0);
    ASSERT_TRUE(write_mount_records({{"/dev/b", "/b", false}}));
    EXPECT_EQ(test::read_file(dir_ / "old-mounts.json"), old_content);
    EXPECT_EQ(read_mount_records(), (std::vector<Record>{{"/dev/b", "/b", false}}));
    EXPECT_THAT(test::names_starting(run_dir(), "mounts.json.new"), testing::IsEmpty());
}

// Root writes the records; under umask 000 anyone could otherwise change what unmount removes, and
// under 077 the window, which runs as the user, could not read them.
TEST_F(RecordsFile, FileIs0644AndNewFoldersAre0755WhateverTheUmask) {
    env_.set("TUVREK_DISK_RUN_DIR", (run_dir() / "deeper").string());
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        fs::remove_all(run_dir());
        const mode_t old = ::umask(mask);
        auto written = write_mount_records({{"/dev/a", "/a", false}});
        auto again = write_mount_records({{"/dev/b", "/b", false}});
        ::umask(old);
        ASSERT_TRUE(written) << written.error();
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(fs::status(run_dir()).permissions(), fs::perms(0755));
        EXPECT_EQ(fs::status(run_dir() / "deeper").permissions(), fs::perms(0755));
        EXPECT_EQ(fs::status(run_dir() / "deeper" / "mounts.json").permissions(), fs::perms(0644));
    }
}

// A run folder named through a link (as /var/run leads to /run) is where the link leads.
TEST_F(RecordsFile, RunFolderThroughALinkIsFollowed) {
    fs::create_directories(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "link");
    env_.set("TUVREK_DISK_RUN_DIR", (dir_ / "link" / "run").string());
    ASSERT_TRUE(write_mount_records({{"/dev/a", "/a", false}}));
    EXPECT_EQ(test::read_file(dir_ / "real" / "run" / "mounts.json"), serialize_mount_records({{"/dev/a", "/a", false}}));
}

// The temporary file is made new under a name of its own: a link planted at the old name or at the
// start of the new ones is never followed, and the file it points to stays as it was (or absent).
TEST_F(RecordsFile, PlantedLinksAtTemporaryNamesAreNeverFollowed) {
    test::TempDir elsewhere;
    test::write_file(elsewhere / "victim", "keep me\n");
    fs::create_directories(run_dir());
    fs::create_symlink(elsewhere / "victim", run_dir() / "mounts.json.new");
    fs::create_symlink(elsewhere / "victim", run_dir() / "mounts.json.new.XXXXXX");
    fs::create_symlink(elsewhere / "created", run_dir() / "mounts.json.new.");

    ASSERT_TRUE(write_mount_records({{"/dev/a", "/a", true}}));
    EXPECT_EQ(read_mount_records(), (std::vector<Record>{{"/dev/a", "/a", true}}));
    EXPECT_FALSE(fs::is_symlink(file()));
    EXPECT_EQ(test::read_file(elsewhere / "victim"), "keep me\n");
    EXPECT_FALSE(fs::exists(elsewhere / "created"));
    EXPECT_THAT(test::names_starting(run_dir(), "mounts.json.new"),
                testing::UnorderedElementsAre("mounts.json.new", "mounts.json.new.XXXXXX", "mounts.json.new."));
}

// Writers that don't wait for each other (a run of an older version, say) each put a whole file in
// place: a reader always sees one of the lists, never a mix such as "]\n]".
TEST_F(RecordsFile, WritersAtOnceEachLeaveAWholeFile) {
    constexpr int kWriters = 6;
    constexpr int kWrites = 40;
    auto list_of = [](int writer) {
        std::vector<Record> records;
        for (int i = 0; i <= writer; ++i) records.push_back({"/dev/w" + std::to_string(writer), "/mnt/" + std::to_string(i), i % 2 == 0});
        return records;
    };
    ASSERT_TRUE(write_mount_records(list_of(0)));
    std::vector<pid_t> children;
    for (int writer = 0; writer < kWriters; ++writer) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kWrites; ++i) {
                if (!write_mount_records(list_of(writer))) ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    int torn = 0;
    for (int i = 0; i < 300; ++i) {
        const std::vector<Record> seen = parse_mount_records(test::read_file(file()));
        bool whole = false;
        for (int writer = 0; writer < kWriters; ++writer) whole = whole || seen == list_of(writer);
        if (!whole) ++torn;
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed";
    }
    EXPECT_EQ(torn, 0);
    EXPECT_THAT(test::names_starting(run_dir(), "mounts.json.new"), testing::IsEmpty());
}

TEST_F(RecordsFile, WriteFailureIsTheSystemError) {
    test::write_file(dir_ / "plain", "not a folder");
    env_.set("TUVREK_DISK_RUN_DIR", (dir_ / "plain" / "run").string());
    auto written = write_mount_records({});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Not a directory (os error 20)");

    fs::create_directories(file());  // mounts.json itself is a folder: the rename fails
    env_.set("TUVREK_DISK_RUN_DIR", run_dir().string());
    written = write_mount_records({});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Is a directory (os error 21)");
    EXPECT_THAT(test::names_starting(run_dir(), "mounts.json.new"), testing::IsEmpty());
}

// One bad element no longer costs the others: a write keeps every record that reads, and the file as it
// was is kept aside once, under a name of its own, with a warning that says where.
TEST_F(RecordsFile, AFileThatDidNotReadWholeIsKeptAsideByTheNextWrite) {
    const std::string bad = R"([["/dev/a","/mnt/a",true],)"
                            R"({"device":"/dev/x","target":"/mnt/x","created_dir":"yes"},["/dev/b","/mnt/b",false]])";
    store(bad);
    std::vector<Record> records = read_mount_records();
    ASSERT_EQ(records, (std::vector<Record>{{"/dev/a", "/mnt/a", true}, {"/dev/b", "/mnt/b", false}}));
    records.push_back({"/dev/c", "/mnt/c", true});

    auto written = write_mount_records(records);
    ASSERT_TRUE(written) << written.error();
    const auto kept = test::names_starting(run_dir(), "mounts.json.bad.");
    ASSERT_EQ(kept.size(), 1u);
    const fs::path kept_path = run_dir() / kept[0];
    EXPECT_EQ(*written, (std::vector<std::string>{"Part of " + file().string() +
                                                  " couldn't be read: the whole file is kept as " +
                                                  kept_path.string() + ", and the records that could be read "
                                                  "stay in use."}));
    EXPECT_EQ(test::read_file(kept_path), bad);
    EXPECT_EQ(fs::status(kept_path).permissions(), fs::perms(0644));
    EXPECT_EQ(read_mount_records(), records);

    // The new file reads whole: nothing more is kept aside.
    auto again = write_mount_records(records);
    ASSERT_TRUE(again);
    EXPECT_THAT(*again, testing::IsEmpty());
    EXPECT_EQ(test::names_starting(run_dir(), "mounts.json.bad."), kept);
}

TEST_F(RecordsFile, TakingARecordKeepsTheOthersAndTheFileAside) {
    store(R"([["/dev/a","/mnt/a",true],["/dev/x","/mnt/x"],["/dev/b","/mnt/b",true]])");
    auto taken = take_record("/mnt/b");
    ASSERT_TRUE(taken) << taken.error();
    ASSERT_TRUE(taken->record);
    EXPECT_EQ(*taken->record, (Record{"/dev/b", "/mnt/b", true}));
    ASSERT_EQ(taken->warnings.size(), 1u);
    EXPECT_THAT(taken->warnings[0], testing::HasSubstr(" is kept as " + (run_dir() / "mounts.json.bad.").string()));
    EXPECT_EQ(read_mount_records(), (std::vector<Record>{{"/dev/a", "/mnt/a", true}}));
    EXPECT_EQ(test::names_starting(run_dir(), "mounts.json.bad.").size(), 1u);
}

// What stands at the file's place and isn't a file is never read or copied: a link (to a file only root
// may read) is replaced, not followed, and a pipe is never waited on.
TEST_F(RecordsFile, ALinkOrAPipeInPlaceOfTheFileIsReplacedUnread) {
    test::TempDir elsewhere;
    test::write_file(elsewhere / "secret", "not records\n");
    fs::create_directories(run_dir());
    fs::create_symlink(elsewhere / "secret", file());
    auto through_link = write_mount_records({{"/dev/a", "/a", true}});
    ASSERT_TRUE(through_link) << through_link.error();
    EXPECT_THAT(*through_link, testing::IsEmpty());
    EXPECT_FALSE(fs::is_symlink(file()));
    EXPECT_EQ(test::read_file(elsewhere / "secret"), "not records\n");

    fs::remove(file());
    ASSERT_EQ(::mkfifo(file().c_str(), 0644), 0);
    auto over_pipe = write_mount_records({{"/dev/b", "/b", true}});
    ASSERT_TRUE(over_pipe) << over_pipe.error();
    EXPECT_THAT(*over_pipe, testing::IsEmpty());
    EXPECT_EQ(read_mount_records(), (std::vector<Record>{{"/dev/b", "/b", true}}));
    EXPECT_THAT(test::names_starting(run_dir(), "mounts.json.bad."), testing::IsEmpty());
}

TEST_F(RecordsFile, MissingOrUnreadableFileReadsEmpty) {
    EXPECT_TRUE(read_mount_records().empty());
    fs::create_directories(file());
    EXPECT_TRUE(read_mount_records().empty());
}

TEST_F(RecordsFile, TakeWithoutFileCreatesNothing) {
    auto taken = take_record("/mnt/mac");
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->record);
    EXPECT_FALSE(fs::exists(run_dir()));
}

TEST_F(RecordsFile, TakeRemovesOnlyTheFirstRecordOfTheFolder) {
    const std::vector<Record> records = {
        {"/dev/sda1", "/mnt/mac", false}, {"/dev/sdb1", "/mnt/win", true}, {"/dev/sdc1", "/mnt/mac", true}};
    ASSERT_TRUE(write_mount_records(records));

    for (const char* other : {"/mnt/MAC", "/mnt/ma", "/mnt/mac/x", "mnt/mac"}) {
        auto miss = take_record(other);
        ASSERT_TRUE(miss);
        EXPECT_FALSE(miss->record) << other;
    }
    EXPECT_EQ(read_mount_records(), records);

    auto hit = take_record("/mnt/mac");
    ASSERT_TRUE(hit);
    ASSERT_TRUE(hit->record);
    EXPECT_EQ(*hit->record, records[0]);
    EXPECT_THAT(hit->warnings, testing::IsEmpty());
    EXPECT_EQ(read_mount_records(), (std::vector<Record>{records[1], records[2]}));
}

// Stored targets are compared by their text with ".", ".." and slashes taken away, never through the
// links on disk now: files written before folders were canonical hold "/mnt/new/", and a stale record
// whose folder has since become a link must not hand its created_dir to the folder the link leads to.
TEST_F(RecordsFile, TakeComparesStoredTargetsByTheirTextAlone) {
    test::TempDir folders;
    const std::string base = fs::canonical(folders.path()).string();
    fs::create_directories(base + "/mnt/new");
    fs::create_directory_symlink(base + "/mnt/new", base + "/link");
    const std::vector<Record> records = {{"/dev/sda1", base + "/mnt/other", true},
                                         {"/dev/sdb1", base + "/link", true},
                                         {"/dev/sdc1", base + "/mnt/q/../new/", false},
                                         {"/dev/sdd1", base + "//mnt/./new", true}};
    ASSERT_TRUE(write_mount_records(records));

    for (const Record& expected : {records[2], records[3]}) {
        auto taken = take_record(base + "/mnt/new");
        ASSERT_TRUE(taken && taken->record);
        EXPECT_EQ(*taken->record, expected);
    }
    auto none = take_record(base + "/mnt/new");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->record);
    EXPECT_EQ(read_mount_records(), (std::vector<Record>{records[0], records[1]}));
}

TEST_F(RecordsFile, TakeReportsAFailedWrite) {
    ASSERT_TRUE(write_mount_records({{"/dev/a", "/a", true}, {"/dev/b", "/b", true}}));
    const std::string before = test::read_file(file());
    auto taken = [] {
        test::ScopedFileSizeLimit limit(1);
        return take_record("/a");
    }();
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "File too large (os error 27)");
    EXPECT_EQ(test::read_file(file()), before) << "a failed write keeps the old records whole";
    EXPECT_THAT(test::names_starting(run_dir(), "mounts.json.new"), testing::IsEmpty());
}

}  // namespace
}  // namespace tuvrek
