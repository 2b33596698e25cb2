// The second read of a data file whose data came before its data type (or
// of a legacy record whose data came before its tag) reads only the file
// the first read saw: another file in its place, or the file written since,
// fails the read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "feeds/signatures/signature_readers.h"
#include "feeds/signatures/velbor_api.h"
#include "support/temp_dir.h"

namespace {

using vppDataFeed::DataType;

constexpr size_t max_size = 1 << 20;
constexpr const char *changed = "the file changed between its two reads";

// The original's modification time (aged_time) is set in the past, so that
// a write is seen whatever the clock's granularity.
constexpr timespec aged_time = {1000000000, 0};

// Sets path's modification time (and access time) to when; fails the test
// unless the file system keeps it to the nanosecond.
void SetModified(const std::string &path, const timespec &when)
{
    const timespec times[2] = {when, when};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat info{};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    ASSERT_EQ(info.st_mtim.tv_sec, when.tv_sec);
    ASSERT_EQ(info.st_mtim.tv_nsec, when.tv_nsec);
}

// content with its first "a.example" made "b.example": another version of
// the same size.
std::string SameSizeVersion(const std::string &content)
{
    std::string other = content;
    const size_t at = other.find("a.example");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos)
        other[at] = 'b';
    return other;
}

// Writes content over path in place, keeping its inode.
void WriteInPlace(const std::string &path, const std::string &content)
{
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
}

// Ways a file changes between two reads (none first). The last two leave
// only one part of the file's identity changed: its inode (the device stays
// the same), or its modification time below the second.
struct Change {
    const char *name;
    std::function<void(TempDir &, const std::string &name, const std::string &content)> apply;
};

const std::vector<Change> changes = {
    {"unchanged", nullptr},
    {"another file of the same content put in its place",
     [](TempDir &dir, const std::string &name, const std::string &content) {
         const std::string path = dir.Path(name);
         ASSERT_EQ(std::rename(dir.WriteFile(name + ".new", content).c_str(), path.c_str()), 0);
     }},
    {"written over in place, the same size",
     [](TempDir &dir, const std::string &name, const std::string &content) {
         WriteInPlace(dir.Path(name), SameSizeVersion(content));
     }},
    {"grown", [](TempDir &dir, const std::string &name, const std::string &content) {
         dir.WriteFile(name, content + "\n");
     }},
    {"another file of the same size and modification time put in its place",
     [](TempDir &dir, const std::string &name, const std::string &content) {
         const std::string other = dir.WriteFile(name + ".new", SameSizeVersion(content));
         SetModified(other, aged_time);
         ASSERT_EQ(std::rename(other.c_str(), dir.Path(name).c_str()), 0);
     }},
    {"written over in place, the same size, within the same second",
     [](TempDir &dir, const std::string &name, const std::string &content) {
         WriteInPlace(dir.Path(name), SameSizeVersion(content));
         SetModified(dir.Path(name), {aged_time.tv_sec, aged_time.tv_nsec + 1});
     }},
};

// Writes content to name with a modification time in the past.
std::string WriteAged(TempDir &dir, const std::string &name, const std::string &content)
{
    const std::string path = dir.WriteFile(name, content);
    SetModified(path, aged_time);
    return path;
}

std::vector<std::string> Names(vdfSignatureSets::SetStream &set)
{
    auto data = set.Finish("t");
    std::vector<std::string> names(data->domains.begin(), data->domains.end());
    return names;
}

TEST(SignatureReaders, ASecondReadOfADataFileReadsOnlyTheFileTheFirstSaw)
{
    const std::string content = R"({"data": ["a.example"], "data_type": "domain_list"})";
    TempDir dir;
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        const std::string path = WriteAged(dir, "t.dat", content);
        // The data came before its type: the first read has no set.
        auto first = vdfSignatureSets::ReadPayload(path, max_size);
        ASSERT_EQ(first.set, nullptr);
        if (!change.apply) {
            auto second = vdfSignatureSets::ReadPayload(path, max_size, DataType::domain_list, &first.file);
            ASSERT_NE(second.set, nullptr);
            EXPECT_EQ(Names(*second.set), std::vector<std::string>{"a.example"});
            continue;
        }
        change.apply(dir, "t.dat", content);
        try {
            auto second = vdfSignatureSets::ReadPayload(path, max_size, DataType::domain_list, &first.file);
            ADD_FAILURE() << "read a changed file: "
                          << testing::PrintToString(second.set ? Names(*second.set) : std::vector<std::string>{});
        } catch (const vdException &e) {
            EXPECT_STREQ(e.what(), changed);
        }
    }
}

TEST(SignatureReaders, ASecondReadOfTheLegacyFileReadsOnlyTheFileTheFirstSaw)
{
    const std::string content =
        R"([{"intelligence": {"data": ["a.example"], "tag": "t", "data_type": "domain_list"}}])";
    TempDir dir;
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        const std::string path = WriteAged(dir, "legacy.json", content);
        int second_reads = 0;
        auto between = [&] {
            second_reads++;
            if (change.apply)
                change.apply(dir, "legacy.json", content);
        };
        if (!change.apply) {
            auto found = vdfSignatureSets::ReadLegacyTag(path, "t", DataType::domain_list, between);
            ASSERT_NE(found.set, nullptr);
            EXPECT_EQ(Names(*found.set), std::vector<std::string>{"a.example"});
        } else {
            try {
                auto found = vdfSignatureSets::ReadLegacyTag(path, "t", DataType::domain_list, between);
                ADD_FAILURE() << "read a changed file: "
                              << testing::PrintToString(found.set ? Names(*found.set) : std::vector<std::string>{});
            } catch (const vdException &e) {
                EXPECT_STREQ(e.what(), changed);
            }
        }
        // The data came before its tag: read a second time.
        EXPECT_EQ(second_reads, 1);
    }
}

}  // namespace
