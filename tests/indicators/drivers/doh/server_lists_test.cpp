// The prober's two server lists: the server digest, the CSV text parsed as
// a load parses it, and the files kept across restarts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_toolkit.h"
#include "indicators/drivers/doh/server_lists.h"
#include "support/error_text.h"
#include "support/file_state.h"
#include "support/flow_builder.h"
#include "support/log_capture.h"
#include "support/no_free_descriptors.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "vd_config.h"

namespace {

using namespace std::chrono_literals;

using Entry = vpiDOHScannerFlowCacheEntry;

constexpr const char *positive_header = "\"digest\",\"address\",\"port\",\"url\"\n";
constexpr const char *negative_header = "\"digest\"\n";

vdAddr Address(const std::string &text, uint16_t port)
{
    vdAddr address;
    EXPECT_TRUE(vdAddr::Create(address, text, port)) << text;
    return address;
}

// The digest as defined: xxh64 of the address bytes and the port, both in
// network byte order.
vdDigest ExpectedDigest(const std::string &text, uint16_t port)
{
    vdAddr address = Address(text, port);
    std::vector<uint8_t> bytes(address.addr.bytes, address.addr.bytes + (address.IsIPv4() ? 4 : 16));
    const uint16_t network_port = htons(port);
    bytes.resize(bytes.size() + 2);
    std::memcpy(bytes.data() + bytes.size() - 2, &network_port, 2);
    return vd_xxh64(bytes.data(), bytes.size(), 0);
}

std::string DigestText(const std::string &address, uint16_t port)
{
    return vd_xxh64_to_string(ExpectedDigest(address, port));
}

// A positive row for the server, with the URL given.
std::string Row(const std::string &address, uint16_t port, const std::string &url)
{
    return DigestText(address, port) + "," + address + "," + std::to_string(port) + "," + url;
}

TEST(DohServerDigest, IsTheServersAddressAndPort)
{
    struct Case {
        const char *lower;
        const char *upper;
        uint8_t origin;
        const char *server;
        uint16_t port;
    };
    const Case cases[] = {
        {"192.0.2.1", "127.0.0.1", 1, "127.0.0.1", 8443},  // the lower side started: the upper serves
        {"127.0.0.1", "192.0.2.1", 2, "127.0.0.1", 50000},  // the upper side started: the lower serves
        {"::1", "2001:db8::5", 1, "2001:db8::5", 8443},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server);
        auto flow = FlowBuilder()
                        .Lower(c.lower, c.origin == 1 ? 50000 : c.port)
                        .Upper(c.upper, c.origin == 1 ? c.port : 50000)
                        .Set([&](vdFlow &f) { f.origin = c.origin; })
                        .Build();
        Entry entry(flow);
        EXPECT_EQ(entry.digest, ExpectedDigest(c.server, c.port));
        EXPECT_EQ(entry.address.GetPort(true), c.port);
        EXPECT_EQ(Entry::Hash(entry.address), entry.digest);
        EXPECT_TRUE(entry.url.empty());
    }
}

TEST(DohServerDigest, NamesAnUnknownIPVersion)
{
    auto flow = FlowBuilder().Lower("192.0.2.1", 1).Upper("127.0.0.1", 443).Build();
    flow->ip_version = 5;
    EXPECT_EQ(ErrorText([&] { Entry entry(flow); }),
              "static void vpiDOHScannerFlowCacheEntry::Hash(const vdFlow::Ptr &, vdDigest &): invalid IP version: "
              "5");
}

// A row of exactly length bytes: prefix, then its URL padded with 'u'.
std::string Padded(const std::string &prefix, size_t length)
{
    return prefix + std::string(length - prefix.size(), 'u');
}

// The URLs kept per digest after a parse, in recency order (oldest first).
struct Kept {
    std::string digest;
    std::string url;
};

// Collects the lines a parse reports as "#line skipped: why" or
// "#line bad: why".
struct Reported {
    vppDohLists::LineReport Report()
    {
        return [this](vppDohLists::RowOutcome::Kind kind, size_t line, const vppDohLists::Reason &why) {
            const char *what = kind == vppDohLists::RowOutcome::Kind::skipped ? " skipped: " : " bad: ";
            lines.push_back("#" + std::to_string(line) + what + why.Text());
        };
    }

    std::vector<std::string> lines;
};

std::vector<Kept> KeptRows(const vpiDOHScannerFlowCache &list)
{
    std::vector<Kept> kept;
    std::string text = list.Render();
    // Rows come least recently used first.
    vppDohLists::ParseLines(text, [&](std::string_view view) {
        const std::string line(view);
        size_t comma = line.find(',');
        size_t url = line.find(',', line.find(',', comma + 1) + 1);
        kept.push_back({line.substr(0, comma), line.substr(url + 1)});
        return vppDohLists::RowOutcome::Kept();
    });
    return kept;
}

TEST(DohServerLists, PositiveTextIsParsedRowByRow)
{
    const std::string a = Row("127.0.0.1", 8443, "https://127.0.0.1:8443/dns-query");
    const std::string b = Row("::1", 443, "https://[::1]/q?a=1,b=2,c");
    const std::string c = Row("127.0.0.2", 443, "https://doh.localhost/dns-query");
    const std::string controls("https://x/\t\x01\x7f\0y\rz", 17);
    // Written back, the port "-1" is 65535: three bytes longer.
    const std::string grows = DigestText("127.0.0.4", 65535) + ",127.0.0.4,-1,";
    const std::string written_back = " skipped: row: written back, longer than 4096 bytes";
    const std::string three_fields = " bad: expected 4 fields: digest, address, port, url";
    const std::string overlong = " bad: line: longer than 4096 bytes";
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::string> urls;      // kept, oldest first
        std::vector<std::string> reported;  // "#line skipped: why" or "#line bad: why"
    };
    const Case cases[] = {
        {"header only", positive_header, {}, {}},
        {"empty text", "", {}, {}},
        {"first line is the header whatever it holds", a + "\n" + b + "\n", {"https://[::1]/q?a=1,b=2,c"}, {}},
        {"commas in the URL stay in it", positive_header + b + "\n", {"https://[::1]/q?a=1,b=2,c"}, {}},
        {"a last line without its end is not used", positive_header + a + "\n" + b, {"https://127.0.0.1:8443/dns-query"},
         {}},
        {"blank and indented lines", positive_header + std::string("\n   \n  ") + a + "\n\n",
         {"https://127.0.0.1:8443/dns-query"}, {}},
        {"three fields are a bad row, the rows around it stay",
         positive_header + a + "\n" + DigestText("127.0.0.2", 443) + ",127.0.0.2,443\n" + c + "\n",
         {"https://127.0.0.1:8443/dns-query", "https://doh.localhost/dns-query"}, {"#3" + three_fields}},
        {"a digest that is no digest", positive_header + std::string("xyz,127.0.0.1,443,https://x/\n") + c + "\n",
         {"https://doh.localhost/dns-query"}, {"#2 bad: digest: 'xyz' is not 16 hexadecimal digits"}},
        // The digest is the key, as written; address and port are not checked
        // against it.
        {"a digest of another server", positive_header + DigestText("127.0.0.9", 443) + ",127.0.0.1,443,u\n" + c + "\n",
         {"u", "https://doh.localhost/dns-query"}, {}},
        {"an address that is no address", positive_header + DigestText("127.0.0.1", 443) + ",host,443,u\n", {"u"}, {}},
        {"an address with a prefix", positive_header + DigestText("127.0.0.1", 443) + ",127.0.0.1/8,443,u\n", {"u"},
         {}},
        {"a port of letters", positive_header + DigestText("127.0.0.1", 443) + ",127.0.0.1,abc,u\n", {},
         {"#2 bad: port: 'abc' is not a port number"}},
        {"a spaced port is trimmed", positive_header + DigestText("127.0.0.1", 443) + ",127.0.0.1, 443 ,u\n", {"u"},
         {}},
        {"an empty URL", positive_header + DigestText("127.0.0.1", 443) + ",127.0.0.1,443,\n", {""}, {}},
        // A URL is kept whatever its text, within the line bound.
        {"control characters in the URL", positive_header + a + "\n" + Row("127.0.0.3", 443, controls) + "\n" + c + "\n",
         {"https://127.0.0.1:8443/dns-query", controls, "https://doh.localhost/dns-query"}, {}},
        {"a URL over 2048 bytes", positive_header + Row("127.0.0.1", 443, std::string(2049, 'a')) + "\n" + c + "\n",
         {std::string(2049, 'a'), "https://doh.localhost/dns-query"}, {}},
        // A CR before the LF belongs to the line end, not to the URL.
        {"CR LF line ends", "\"digest\",\"address\",\"port\",\"url\"\r\n" + a + "\r\n\r\n" + b + "\r\n",
         {"https://127.0.0.1:8443/dns-query", "https://[::1]/q?a=1,b=2,c"}, {}},
        {"every CR before the LF ends the line", positive_header + Row("127.0.0.1", 443, "u\r") + "\r\n", {"u"}, {}},
        {"a line of 4096 bytes and a CR LF", positive_header + Padded(Row("127.0.0.1", 443, ""), 4096) + "\r\n",
         {Padded(Row("127.0.0.1", 443, ""), 4096).substr(Row("127.0.0.1", 443, "").size())}, {}},
        {"a line of 4097 bytes and a CR LF", positive_header + Padded(Row("127.0.0.1", 443, ""), 4097) + "\r\n", {},
         {"#2" + overlong}},
        // Written back longer than a line, the row would be bad at every
        // load after.
        {"a row that would be written back over the line bound",
         positive_header + Padded(grows, 4096) + "\n" + Padded(grows, 4093) + "\n" + c + "\n",
         {std::string(4093 - grows.size(), 'u'), "https://doh.localhost/dns-query"}, {"#2" + written_back}},
        {"skipped rows and a bad one, the rows after them stay",
         positive_header + Padded(grows, 4096) + "\n" + Padded(grows, 4095) + "\n" + c + "\nnot a row\n" + a + "\n",
         {"https://doh.localhost/dns-query", "https://127.0.0.1:8443/dns-query"},
         {"#2" + written_back, "#3" + written_back, "#5" + three_fields}},
        {"a line over 4096 bytes", positive_header + Row("127.0.0.1", 443, std::string(4097, 'a')) + "\n" + c + "\n",
         {"https://doh.localhost/dns-query"}, {"#2" + overlong}},
        {"an overlong last line without its end is not used", positive_header + c + "\n" + std::string(5000, 'a'),
         {"https://doh.localhost/dns-query"}, {}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        vpiDOHScannerFlowCache list(10, "");
        Reported reported;
        vppDohLists::ParseResult result = list.Parse(test.text, reported.Report());
        std::vector<std::string> urls;
        for (const Kept &kept : KeptRows(list))
            urls.push_back(kept.url);
        EXPECT_EQ(urls, test.urls);
        EXPECT_EQ(reported.lines, test.reported);
        EXPECT_EQ(result.rows, test.urls.size());
        EXPECT_EQ(result.skipped + result.bad, test.reported.size());
    }
}

TEST(DohServerLists, NegativeTextIsParsedRowByRow)
{
    const std::string a = DigestText("127.0.0.1", 443);
    const std::string b = DigestText("127.0.0.2", 443);
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::string> digests;   // oldest first
        std::vector<std::string> reported;  // "#line bad: why"
    };
    const Case cases[] = {
        {"rows", negative_header + a + "\n" + b + "\n", {a, b}, {}},
        {"text after a comma is ignored", negative_header + a + ",anything, at all\n", {a}, {}},
        {"spaces around the digest", negative_header + ("  " + a + " \n"), {a}, {}},
        {"a last line without its end", negative_header + a + "\n" + b, {a}, {}},
        {"no digest is a bad row, the rows after it stay", negative_header + a + "\nnot a digest\n" + b + "\n", {a, b},
         {"#3 bad: digest: 'not a digest' is not 16 hexadecimal digits"}},
        {"a header-less file loses its first row", a + "\n" + b + "\n", {b}, {}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        vpiDOHScannerDigestCache list(10, "");
        Reported reported;
        vppDohLists::ParseResult result = list.Parse(test.text, reported.Report());
        std::vector<std::string> digests;
        vppDohLists::ParseLines(list.Render(), [&](std::string_view line) {
            digests.emplace_back(line);
            return vppDohLists::RowOutcome::Kept();
        });
        EXPECT_EQ(digests, test.digests);
        EXPECT_EQ(reported.lines, test.reported);
        EXPECT_EQ(result.bad, test.reported.size());
    }
}

TEST(DohServerLists, MoreRowsThanTheCapacityKeepTheLast)
{
    std::string text = negative_header;
    std::vector<std::string> digests;
    for (uint16_t port = 1; port <= 5; port++) {
        digests.push_back(DigestText("127.0.0.1", port));
        text += digests.back() + "\n";
    }
    vpiDOHScannerDigestCache list(2, "");
    EXPECT_EQ(list.Parse(text).rows, 5u);
    EXPECT_EQ(list.Render(), negative_header + digests[3] + "\n" + digests[4] + "\n");
}

class DohListFileTest : public ::testing::Test
{
protected:
    // A file of text followed by zeros up to size bytes: sparse, no room
    // taken, however long it is to read.
    std::string WriteLongFile(const std::string &name, const std::string &text, off_t size)
    {
        const std::string path = dir.WriteFile(name, text);
        EXPECT_EQ(truncate(path.c_str(), size), 0);
        return path;
    }

    // Whether the file at path is still size bytes beginning with text.
    static bool Unchanged(const std::string &path, const std::string &text, off_t size)
    {
        struct stat info{};
        std::string head(text.size(), '\0');
        std::ifstream in(path, std::ios::binary);
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        return stat(path.c_str(), &info) == 0 && info.st_size == size && head == text;
    }

    // What a file of the bound grows to while it is read.
    static constexpr off_t grown_size = off_t(vppDohLists::min_file_bound) + 4096;

    // Loads list from path, a file of exactly the bound, which grows to
    // grown_size as its first bad line (#2) is said; the rows loaded.
    size_t LoadWhileGrowing(vpiDOHScannerDigestCache &list, const std::string &path)
    {
        int grown = -1;
        log.OnLine([&](const std::string &line) {
            if (grown == -1 && line.find("parse error at line #2") != std::string::npos)
                grown = truncate(path.c_str(), grown_size);
        });
        const size_t rows = list.Load("doh-negative");
        log.OnLine(nullptr);
        EXPECT_EQ(grown, 0);
        return rows;
    }

    TempDir dir;
    vdGlobalConfig config;
    LogCapture log;
};

TEST_F(DohListFileTest, SavedListsLoadBackInTheirOrder)
{
    const std::string path = dir.Path("doh-positive.csv");
    {
        vpiDOHScannerFlowCache list(10, path);
        for (uint16_t port : {1001, 1002, 1003}) {
            Entry entry;
            entry.address = Address("::1", port);
            entry.digest = Entry::Hash(entry.address);
            entry.url = "https://[::1]:" + std::to_string(port) + "/a,b";
            list.CacheInsert(entry.digest, entry, false);
        }
        Entry touched;
        list.CacheLookup(ExpectedDigest("::1", 1001), touched);  // now the most recent
        ASSERT_TRUE(list.Save("doh-positive"));
        EXPECT_TRUE(log.Contains("Saved 3 doh-positive cache entries."));
    }
    EXPECT_EQ(dir.ReadFile("doh-positive.csv"), positive_header + Row("::1", 1002, "https://[::1]:1002/a,b") + "\n" +
                                                    Row("::1", 1003, "https://[::1]:1003/a,b") + "\n" +
                                                    Row("::1", 1001, "https://[::1]:1001/a,b") + "\n");

    vpiDOHScannerFlowCache loaded(10, path);
    EXPECT_EQ(loaded.Load("doh-positive"), 3u);
    EXPECT_TRUE(log.Contains("Loaded 3 doh-positive cache entries."));
    EXPECT_EQ(loaded.Render(), dir.ReadFile("doh-positive.csv"));
    Entry found;
    ASSERT_TRUE(loaded.CacheLookup(ExpectedDigest("::1", 1002), found));
    EXPECT_EQ(found.address.GetPort(true), 1002);
    EXPECT_TRUE(found.address.SameAddress(Address("::1", 0)));
}

TEST_F(DohListFileTest, LoadProblemsAreReportedWithNameAndPath)
{
    struct Case {
        const char *name;
        const char *file;  // nullptr: no file
        std::string content;
        std::string line;  // expected line; empty: none at the operational level
        size_t rows;
    };
    const std::string digest = DigestText("127.0.0.1", 443);
    const Case cases[] = {
        {"a missing file, silently", nullptr, "", "", 0},
        {"an empty file", "empty.csv", "", "", 0},
        {"a bad row", "bad.csv", negative_header + digest + "\nzzz\n",
         "doh-negative: Error loading DoH server cache: " + dir.Path("bad.csv") +
             ": parse error at line #3: digest: 'zzz' is not 16 hexadecimal digits",
         1},
        {"a directory", "dir/", "",
         "doh-negative: Error loading DoH server cache: " + dir.Path("dir") +
             ": not a regular file; the file is kept as it is",
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        std::string path = dir.Path("missing.csv");
        if (c.file != nullptr && std::string(c.file) == "dir/") {
            dir.WriteFile("dir/inside", "");
            path = dir.Path("dir");
        } else if (c.file != nullptr) {
            path = dir.WriteFile(c.file, c.content);
        }
        vpiDOHScannerDigestCache list(10, path);
        EXPECT_EQ(list.Load("doh-negative"), c.rows);
        EXPECT_EQ(list.CacheSize(), c.rows);
        auto lines = log.Lines(vdLogLevel::operational);
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.line + "\n");
        }
    }
    // Only a read file reports its count.
    EXPECT_EQ(log.Count("Loaded 0 doh-negative cache entries."), 0u);
    log.Clear();
    vpiDOHScannerDigestCache empty(10, dir.WriteFile("empty.csv", ""));
    empty.Load("doh-negative");
    EXPECT_TRUE(log.Contains("Loaded 0 doh-negative cache entries."));
}

// Rows whose digest is not that of their address and port load as they
// are; a row that, written back, would be longer than a line is skipped with
// a line naming it. Neither costs the rows after it, at the load or at the
// next save.
TEST_F(DohListFileTest, ARowRefusedOnItsOwnCostsOnlyItself)
{
    const std::string other_digest = DigestText("127.0.0.9", 443) + ",127.0.0.1,443,https://a/";
    const std::string bad_url = Padded(DigestText("127.0.0.2", 65535) + ",127.0.0.2,-1,https://b/", 4096);
    const std::string last = Row("127.0.0.3", 443, "https://c/");
    const std::string path =
        dir.WriteFile("doh-positive.csv", positive_header + other_digest + "\n" + bad_url + "\n" + last + "\n");
    {
        vpiDOHScannerFlowCache list(10, path);
        EXPECT_EQ(list.Load("doh-positive"), 2u);
        EXPECT_EQ(log.Lines(vdLogLevel::operational),
                  std::vector<std::string>{"doh-positive: DoH server cache: " + path +
                                           ": skipped line #3: row: written back, longer than 4096 bytes\n"});
        EXPECT_TRUE(log.Contains("Loaded 2 doh-positive cache entries."));
        ASSERT_TRUE(list.Save("doh-positive"));
    }
    EXPECT_EQ(dir.ReadFile("doh-positive.csv"), positive_header + other_digest + "\n" + last + "\n");
}

// Whatever a positive row's URL holds within the line bound, and whatever
// the file's line ends, its rows survive a load and a save: the saved file
// loads back the same servers with the same URLs.
TEST_F(DohListFileTest, RowsSurviveALoadAndASave)
{
    const std::string controls("https://a/\x01\t\x7f\0\x1b[31m\rq", 20);
    struct Case {
        const char *name;
        std::string line_end;
        std::string url;
    };
    const Case cases[] = {
        {"LF", "\n", "https://a/dns-query"},
        {"CR LF", "\r\n", "https://a/dns-query"},
        {"control bytes", "\n", controls},
        {"control bytes and CR LF", "\r\n", controls},
        {"a URL over 2048 bytes", "\r\n", "https://a/" + std::string(4000, 'q')},
        {"commas", "\r\n", "https://a/q?x=1,y=2,,"},
    };
    const std::string servers[] = {"127.0.0.1", "::1", "127.0.0.2"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        std::string text = "\"digest\",\"address\",\"port\",\"url\"" + c.line_end;
        for (const std::string &server : servers)
            text += Row(server, 443, c.url + server) + c.line_end;
        const std::string path = dir.WriteFile("doh-positive.csv", text);
        {
            vpiDOHScannerFlowCache list(10, path);
            EXPECT_EQ(list.Load("doh-positive"), 3u);
            ASSERT_TRUE(list.Save("doh-positive"));
        }
        vpiDOHScannerFlowCache again(10, path);
        EXPECT_EQ(again.Load("doh-positive"), 3u);
        for (const std::string &server : servers) {
            Entry found;
            ASSERT_TRUE(again.CacheLookup(ExpectedDigest(server, 443), found)) << server;
            EXPECT_EQ(found.url, c.url + server);
        }
        EXPECT_TRUE(log.Lines(vdLogLevel::operational).empty()) << testing::PrintToString(log.Lines());
    }
}

TEST_F(DohListFileTest, AFailedSaveKeepsTheOldFile)
{
    const std::string missing = dir.Path("no/such/dir/doh-negative.csv");
    vpiDOHScannerDigestCache list(10, missing);
    list.CacheInsert(ExpectedDigest("127.0.0.1", 443), true, false);
    EXPECT_FALSE(list.Save("doh-negative"));
    EXPECT_TRUE(log.Contains("doh-negative: Error saving DoH server cache: " + missing + ": "));
    EXPECT_FALSE(dir.Exists("no"));

    // A save that succeeds replaces the file whole.
    const std::string path = dir.WriteFile("doh-negative.csv", "old\n");
    vpiDOHScannerDigestCache saved(10, path);
    saved.CacheInsert(ExpectedDigest("127.0.0.1", 443), true, false);
    EXPECT_TRUE(saved.Save("doh-negative"));
    EXPECT_EQ(dir.ReadFile("doh-negative.csv"), negative_header + DigestText("127.0.0.1", 443) + "\n");
}

// The port as std::stoul reads the field's text, its low 16 bits kept.
TEST(DohServerLists, PortTextIsReadAsItsLeadingNumber)
{
    struct Case {
        const char *text;
        std::optional<uint16_t> port;  // none: the row is bad
    };
    const Case cases[] = {
        {"443", 443},       {" 443 ", 443},     {"443x", 443},        {"443 junk", 443},   {"+80", 80},
        {"0", 0},           {"65535", 65535},   {"65536", 0},         {"70000", 4464},     {"-1", 65535},
        {"0x1bb", 0},       {"00443", 443},     {"abc", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},
        {"x443", std::nullopt}, {"99999999999999999999999", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const uint16_t port = c.port.value_or(443);
        const std::string row = DigestText("127.0.0.1", port) + ",127.0.0.1," + c.text + ",u";
        vpiDOHScannerFlowCache list(10, "");
        Reported reported;
        vppDohLists::ParseResult result = list.Parse(positive_header + row + "\n", reported.Report());
        if (!c.port) {
            EXPECT_EQ(result.rows, 0u);
            ASSERT_EQ(reported.lines.size(), 1u);
            EXPECT_EQ(reported.lines[0].rfind("#2 bad: port: ", 0), 0u) << reported.lines[0];
            EXPECT_NE(reported.lines[0].find("is not a port number"), std::string::npos) << reported.lines[0];
            continue;
        }
        EXPECT_EQ(reported.lines, std::vector<std::string>{});
        Entry found;
        ASSERT_TRUE(list.CacheLookup(ExpectedDigest("127.0.0.1", port), found));
        EXPECT_EQ(found.address.GetPort(true), port);
        // Written back with the port it means, which loads back unchanged.
        const std::string saved = list.Render();
        EXPECT_EQ(saved, positive_header + Row("127.0.0.1", port, "u") + "\n");
    }
}

// Rows kept on the strength of their digest are written so that they load
// back as they were written.
TEST(DohServerLists, RowsAcceptedAsTheyAreLoadBackUnchanged)
{
    const std::string text = positive_header + DigestText("127.0.0.1", 443) + ",no address,443,\n" +
                             DigestText("127.0.0.2", 443) + ",127.0.0.2/8,443x,https://a/b,c\n";
    vpiDOHScannerFlowCache list(10, "");
    ASSERT_EQ(list.Parse(text).bad, 0u);
    const std::string saved = list.Render();
    vpiDOHScannerFlowCache again(10, "");
    EXPECT_EQ(again.Parse(saved).rows, 2u);
    EXPECT_EQ(again.Render(), saved);
}

// Pieces may end anywhere, in a line, between its CR and LF, or between its
// end and the next; an overlong line among them costs only itself.
TEST(DohServerLists, TextInPiecesParsesAsTextWhole)
{
    const std::string text = positive_header + Row("127.0.0.1", 443, "https://a/") + "\r\n\n  " +
                             Row("::1", 8443, std::string(2000, 'b')) + "\n" + std::string(4097, ' ') + "\n" +
                             Row("127.0.0.2", 443, "c") + "\n";
    const vppDohLists::ParseResult whole =
        vppDohLists::ParseLines(text, [](std::string_view) { return vppDohLists::RowOutcome::Kept(); });
    ASSERT_EQ(whole.rows, 3u);
    ASSERT_EQ(whole.bad, 1u);
    for (size_t size : {1, 2, 7, 4096, 4097}) {
        SCOPED_TRACE(size);
        std::vector<std::string> lines;
        Reported reported;
        vppDohLists::LineParser parser(
            [&](std::string_view line) {
                lines.emplace_back(line);
                return vppDohLists::RowOutcome::Kept();
            },
            reported.Report());
        for (size_t at = 0; at < text.size(); at += size)
            parser.Feed(std::string_view(text).substr(at, size));
        EXPECT_EQ(parser.Result().rows, whole.rows);
        EXPECT_EQ(parser.Result().bad, whole.bad);
        EXPECT_EQ(reported.lines, std::vector<std::string>{"#5 bad: line: longer than 4096 bytes"});
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], Row("127.0.0.1", 443, "https://a/"));
        EXPECT_EQ(lines[1], Row("::1", 8443, std::string(2000, 'b')));
        EXPECT_EQ(lines[2], Row("127.0.0.2", 443, "c"));
    }
}

// Read line by line, a list keeps the last rows that fit however large its
// file: here over 16 MiB.
TEST_F(DohListFileTest, ALargeFileKeepsItsLastRows)
{
    std::string text = negative_header;
    const std::string padding(4000, 'x');  // what follows the digest is ignored
    std::vector<std::string> digests;
    for (uint16_t port = 1; port <= 4500; port++) {
        digests.push_back(DigestText("127.0.0.1", port));
        text += digests.back() + "," + padding + "\n";
    }
    ASSERT_GT(text.size(), 16u * 1024 * 1024);
    vpiDOHScannerDigestCache list(3, dir.WriteFile("doh-negative.csv", text));
    EXPECT_EQ(list.Load("doh-negative"), 4500u);
    EXPECT_TRUE(log.Contains("Loaded 4500 doh-negative cache entries."));
    EXPECT_EQ(list.Render(), negative_header + digests[4497] + "\n" + digests[4498] + "\n" + digests[4499] + "\n");
}

// The bound is a line of 4096 bytes and its CR LF for the header and each
// server, at least 64 MiB. A file within it is read whole; of a larger one
// only the last bound bytes are read, said in a line before the lines they
// number, and the list is saved as usual. Here the rows, then zeros
// (sparse), lie within the last bound bytes either way.
TEST_F(DohListFileTest, AFileOverItsBoundIsReadForItsLastBytesOnly)
{
    struct Case {
        size_t capacity;
        off_t size;
        bool tail;
    };
    const off_t floor = off_t(64) << 20;
    const off_t by_rows = off_t(20001) * 4098;
    const Case cases[] = {
        {10, floor, false},
        {10, floor + 1, true},
        {20000, by_rows, false},
        {20000, by_rows + 1, true},
    };
    const std::string first = DigestText("127.0.0.1", 443);
    const std::string text = negative_header + first + "\nnot a digest\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + " servers, " + std::to_string(c.size) + " bytes");
        log.Clear();
        const std::string path = WriteLongFile("doh-negative.csv", text, c.size);
        vpiDOHScannerDigestCache list(c.capacity, path);
        EXPECT_EQ(list.Load("doh-negative"), 1u);
        EXPECT_EQ(list.CacheSize(), 1u);
        std::vector<std::string> lines;
        if (c.tail) {
            const std::string bound = std::to_string(c.size - 1);
            lines.push_back("doh-negative: DoH server cache: " + path + ": larger than " + bound +
                            " bytes; only its last " + bound + " bytes are read, their lines numbered from there\n");
        }
        lines.push_back("doh-negative: Error loading DoH server cache: " + path +
                        ": parse error at line #3: digest: 'not a digest' is not 16 hexadecimal digits\n");
        EXPECT_EQ(log.Lines(vdLogLevel::operational), lines);
        EXPECT_TRUE(log.Contains("Loaded 1 doh-negative cache entries."));
        list.CacheInsert(ExpectedDigest("127.0.0.2", 443), true, false);
        ASSERT_TRUE(list.Save("doh-negative"));
        EXPECT_EQ(dir.ReadFile("doh-negative.csv"), negative_header + first + "\n" + DigestText("127.0.0.2", 443) + "\n");
    }
}

// Blank lines of length bytes in all: spaces, which a load passes over.
std::string BlankLines(size_t length)
{
    std::string text;
    while (length > 0) {
        const size_t line = std::min(length, vppDohLists::max_line_length);
        text += std::string(line - 1, ' ') + "\n";
        length -= line;
    }
    return text;
}

// Of a file over its bound the last bound bytes are read, from the first
// line that starts in them: its newest rows come back and are what the save
// writes. The row the cut falls in is no row, even where its tail reads as
// one: here the cut falls at the start of row B or 17 bytes into it, right
// after its first comma, where another digest follows.
TEST_F(DohListFileTest, AFileOverItsBoundKeepsItsNewestRows)
{
    const std::string old_row = DigestText("127.0.0.1", 1);
    const std::string b = DigestText("127.0.0.1", 2);
    const std::string b_tail = DigestText("127.0.0.9", 9);
    const std::string c = DigestText("127.0.0.1", 3);
    const std::string newest[] = {DigestText("127.0.0.1", 4), DigestText("127.0.0.1", 5)};
    struct Case {
        const char *name;
        size_t cut_into_b;
        std::vector<std::string> loaded;
    };
    const Case cases[] = {
        {"a cut at the start of a row", 0, {b, c, newest[0], newest[1]}},
        {"a cut within a row", 17, {c, newest[0], newest[1]}},
    };
    const uint64_t bound = vppDohLists::min_file_bound;
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        log.Clear();
        const std::string before = negative_header + old_row + "\n";
        const std::string rows = b + "," + b_tail + ",\n" + c + "\n";
        const std::string tail = newest[0] + "\n" + newest[1] + "\n";
        const size_t size = before.size() + test.cut_into_b + bound;
        const std::string text = before + rows + BlankLines(size - before.size() - rows.size() - tail.size()) + tail;
        ASSERT_EQ(text.size(), size);
        const std::string path = dir.WriteFile("doh-negative.csv", text);
        {
            vpiDOHScannerDigestCache list(10, path);
            EXPECT_EQ(list.Load("doh-negative"), test.loaded.size());
            EXPECT_EQ(log.Lines(vdLogLevel::operational),
                      std::vector<std::string>{"doh-negative: DoH server cache: " + path +
                                               ": larger than 67108864 bytes; only its last 67108864 bytes are "
                                               "read, their lines numbered from there\n"});
            ASSERT_TRUE(list.Save("doh-negative"));
        }
        std::string saved = negative_header;
        for (const std::string &digest : test.loaded)
            saved += digest + "\n";
        EXPECT_EQ(dir.ReadFile("doh-negative.csv"), saved);
    }
}

// A file that grows while it is read, beyond what a load reads, is not read
// on and is kept as it is: here a file of exactly the bound grows as its bad
// second line is reported.
TEST_F(DohListFileTest, AFileGrowingBeyondItsBoundWhileReadIsKept)
{
    const off_t bound = off_t(vppDohLists::min_file_bound);
    const std::string text = negative_header + std::string("zz\n");
    const std::string path = WriteLongFile("doh-negative.csv", text, bound);
    vpiDOHScannerDigestCache list(10, path);
    EXPECT_EQ(LoadWhileGrowing(list, path), 0u);
    EXPECT_EQ(list.CacheSize(), 0u);
    EXPECT_EQ(log.Lines(vdLogLevel::operational),
              (std::vector<std::string>{
                  "doh-negative: Error loading DoH server cache: " + path +
                      ": parse error at line #2: digest: 'zz' is not 16 hexadecimal digits\n",
                  "doh-negative: Error loading DoH server cache: " + path +
                      ": grew while read, beyond the 67108864 bytes a load reads; the file is kept as it is\n"}));
    EXPECT_FALSE(log.Contains("cache entries"));
    list.CacheInsert(ExpectedDigest("127.0.0.2", 443), true, false);
    EXPECT_FALSE(list.Save("doh-negative"));
    EXPECT_TRUE(Unchanged(path, text, grown_size));
}

// A file that exists but cannot be opened or read leaves the list empty and
// is kept as it is: the save after the load does not replace it with this
// run's list. Each failure here holds for root too.
TEST_F(DohListFileTest, AFileThatCannotBeReadIsKeptAsItIs)
{
    const std::string rows = positive_header + Row("127.0.0.1", 443, "https://a/") + "\n";
    struct Case {
        const char *name;
        std::function<std::string()> make;  // the list's path
        bool no_free_descriptors;
        std::string why;
    };
    // No free descriptor comes last: a sanitized build opens a pipe the first
    // time it checks a list's type, so the cases before it go down the same
    // path first.
    const Case cases[] = {
        {"a FIFO, not a regular file",
         [&] {
             EXPECT_EQ(mkfifo(dir.Path("fifo.csv").c_str(), 0600), 0);
             return dir.Path("fifo.csv");
         },
         false, "not a regular file"},
        // Opened, but its first read fails.
        {"a read error",
         [&] {
             EXPECT_EQ(symlink("/proc/self/mem", dir.Path("memory.csv").c_str()), 0);
             return dir.Path("memory.csv");
         },
         false, "Input/output error"},
        {"no descriptor left to open it", [&] { return dir.WriteFile("rows.csv", rows); }, true,
         "Too many open files"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        const std::string path = c.make();
        const std::string before = FileState(path);
        vpiDOHScannerFlowCache list(10, path);
        {
            std::optional<NoFreeDescriptors> limit;
            if (c.no_free_descriptors)
                limit.emplace();
            EXPECT_EQ(list.Load("doh-positive"), 0u);
        }
        EXPECT_EQ(list.CacheSize(), 0u);
        EXPECT_EQ(log.Lines(vdLogLevel::operational),
                  std::vector<std::string>{"doh-positive: Error loading DoH server cache: " + path + ": " + c.why +
                                           "; the file is kept as it is\n"});
        EXPECT_FALSE(log.Contains("cache entries"));
        Entry entry;
        entry.address = Address("127.0.0.2", 443);
        entry.digest = Entry::Hash(entry.address);
        list.CacheInsert(entry.digest, entry, false);
        EXPECT_FALSE(list.Save("doh-positive"));
        EXPECT_EQ(FileState(path), before);
    }
}

// A bad row costs only itself: the rows after it load too, the count comes
// at the end, and the save after the load writes every good row.
TEST_F(DohListFileTest, ABadRowCostsOnlyItself)
{
    const std::string digest = DigestText("127.0.0.5", 443);
    struct Case {
        const char *name;
        std::string row;
        std::string why;
    };
    const Case cases[] = {
        {"a digest that is no digest", "zz,127.0.0.5,443,https://z/", "digest: 'zz' is not 16 hexadecimal digits"},
        {"too few fields", digest + ",127.0.0.5,443", "expected 4 fields: digest, address, port, url"},
        {"a port that is no port", digest + ",127.0.0.5,http,https://z/", "port: 'http' is not a port number"},
        {"a line over 4096 bytes", Row("127.0.0.5", 443, std::string(4097, 'z')), "line: longer than 4096 bytes"},
    };
    const std::string first = Row("127.0.0.1", 443, "https://a/");
    const std::string last = Row("127.0.0.2", 443, "https://b/");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        const std::string path =
            dir.WriteFile("doh-positive.csv", positive_header + first + "\n" + c.row + "\n" + last + "\n");
        {
            vpiDOHScannerFlowCache list(10, path);
            EXPECT_EQ(list.Load("doh-positive"), 2u);
            ASSERT_TRUE(list.Save("doh-positive"));
        }
        const std::string error =
            "doh-positive: Error loading DoH server cache: " + path + ": parse error at line #3: " + c.why + "\n";
        EXPECT_EQ(log.Lines(vdLogLevel::operational), std::vector<std::string>{error});
        const std::vector<std::string> lines = log.Lines();
        const auto loaded = std::find(lines.begin(), lines.end(), "Loaded 2 doh-positive cache entries.\n");
        EXPECT_GT(loaded, std::find(lines.begin(), lines.end(), error)) << testing::PrintToString(lines);
        EXPECT_EQ(dir.ReadFile("doh-positive.csv"), positive_header + first + "\n" + last + "\n");
    }
}

// What a load says of a damaged line, as the log has it: the list's name,
// the message's family, the path, what befell the line, its number and why.
struct DamageLine {
    const char *family;
    const char *what;
};
const DamageLine bad_line{"Error loading DoH server cache", "parse error at line"};
const DamageLine skipped_line{"DoH server cache", "skipped line"};

std::string Said(const std::string &name, const DamageLine &kind, const std::string &path, size_t line,
                 const std::string &why)
{
    return name + ": " + kind.family + ": " + path + ": " + kind.what + " #" + std::to_string(line) + ": " + why +
           "\n";
}

std::string NotShown(const std::string &name, const DamageLine &kind, const std::string &path,
                     const std::string &count)
{
    return name + ": " + kind.family + ": " + path + ": " + count + "\n";
}

// A row that, written back, is longer than a line (its port -1 is written
// 65535): skipped.
std::string SkippedRow()
{
    return Padded(DigestText("127.0.0.2", 65535) + ",127.0.0.2,-1,https://b/", 4096);
}

// Of many damaged lines between two good rows, a load says the first ten,
// then one line with the count of the rest, before its end; the good rows
// are kept and saved. A bad line is one with no row; a skipped one a row
// refused for a field of its own.
TEST_F(DohListFileTest, ManyDamagedLinesAreSaidUpToTenThenCounted)
{
    struct Case {
        const char *name;
        bool positive;
        std::string damaged;  // the line repeated between the good rows
        size_t times;
        const DamageLine &kind;
        std::string why;
        std::string not_shown;  // empty: no count line
    };
    const Case cases[] = {
        {"1000 bad lines of a positive list", true, "x", 1000, bad_line,
         "expected 4 fields: digest, address, port, url", "990 more bad line(s) not shown (1000 in all)"},
        {"1000 bad lines of a negative list", false, "x", 1000, bad_line, "digest: 'x' is not 16 hexadecimal digits",
         "990 more bad line(s) not shown (1000 in all)"},
        {"15 skipped rows", true, SkippedRow(), 15, skipped_line, "row: written back, longer than 4096 bytes",
         "5 more skipped line(s) not shown (15 in all)"},
        {"11 bad lines", true, "x", 11, bad_line, "expected 4 fields: digest, address, port, url",
         "1 more bad line(s) not shown (11 in all)"},
        {"exactly 10 bad lines", true, "x", 10, bad_line, "expected 4 fields: digest, address, port, url", ""},
        {"exactly 10 skipped rows", true, SkippedRow(), 10, skipped_line, "row: written back, longer than 4096 bytes",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        const std::string name = c.positive ? "doh-positive" : "doh-negative";
        const std::string first = c.positive ? Row("127.0.0.1", 443, "https://a/") : DigestText("127.0.0.1", 443);
        const std::string last = c.positive ? Row("127.0.0.3", 443, "https://c/") : DigestText("127.0.0.3", 443);
        const std::string header = c.positive ? positive_header : negative_header;
        std::string text = header + first + "\n";
        for (size_t i = 0; i < c.times; i++)
            text += c.damaged + "\n";
        const std::string path = dir.WriteFile(name + ".csv", text + last + "\n");

        std::vector<std::string> expected;
        for (size_t line = 3; line < 3 + std::min<size_t>(c.times, 10); line++)
            expected.push_back(Said(name, c.kind, path, line, c.why));
        if (!c.not_shown.empty())
            expected.push_back(NotShown(name, c.kind, path, c.not_shown));
        const auto load_and_save = [&](auto &&list) {
            EXPECT_EQ(list.Load(name), 2u);
            EXPECT_EQ(log.Lines(vdLogLevel::operational), expected);
            EXPECT_EQ(log.Lines().back(), "Loaded 2 " + name + " cache entries.\n");
            EXPECT_TRUE(list.Save(name));
        };
        if (c.positive)
            load_and_save(vpiDOHScannerFlowCache(10, path));
        else
            load_and_save(vpiDOHScannerDigestCache(10, path));
        EXPECT_EQ(dir.ReadFile(name + ".csv"), header + first + "\n" + last + "\n");
    }
}

// Bad lines and skipped rows are bounded apart: ten bad lines said leave the
// skipped rows after them to be said, and each kind over its bound has its
// own count line.
TEST_F(DohListFileTest, BadAndSkippedLinesAreBoundedApart)
{
    const std::string why_bad = "expected 4 fields: digest, address, port, url";
    const std::string why_skipped = "row: written back, longer than 4096 bytes";
    std::string text = positive_header;
    for (int i = 0; i < 12; i++)
        text += "x\n";
    for (int i = 0; i < 11; i++)
        text += SkippedRow() + "\n";
    const std::string path = dir.WriteFile("doh-positive.csv", text);
    std::vector<std::string> expected;
    for (size_t line = 2; line <= 11; line++)
        expected.push_back(Said("doh-positive", bad_line, path, line, why_bad));
    for (size_t line = 14; line <= 23; line++)
        expected.push_back(Said("doh-positive", skipped_line, path, line, why_skipped));
    expected.push_back(NotShown("doh-positive", bad_line, path, "2 more bad line(s) not shown (12 in all)"));
    expected.push_back(NotShown("doh-positive", skipped_line, path, "1 more skipped line(s) not shown (11 in all)"));

    vpiDOHScannerFlowCache list(10, path);
    EXPECT_EQ(list.Load("doh-positive"), 0u);
    EXPECT_EQ(log.Lines(vdLogLevel::operational), expected);
}

// A load that ends with the file kept still counts the lines it did not
// say, before the line saying the file is kept: here the file grows beyond
// its bound once its bad lines are read.
TEST_F(DohListFileTest, ALoadThatKeepsTheFileCountsTheLinesNotShownFirst)
{
    const off_t bound = off_t(vppDohLists::min_file_bound);
    std::string text = negative_header;
    for (int i = 0; i < 12; i++)
        text += "zz\n";
    const std::string path = WriteLongFile("doh-negative.csv", text, bound);
    vpiDOHScannerDigestCache list(10, path);
    EXPECT_EQ(LoadWhileGrowing(list, path), 0u);
    const std::vector<std::string> lines = log.Lines(vdLogLevel::operational);
    ASSERT_EQ(lines.size(), 12u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[9], Said("doh-negative", bad_line, path, 11, "digest: 'zz' is not 16 hexadecimal digits"));
    EXPECT_EQ(lines[10], NotShown("doh-negative", bad_line, path, "2 more bad line(s) not shown (12 in all)"));
    EXPECT_EQ(lines[11], "doh-negative: Error loading DoH server cache: " + path +
                             ": grew while read, beyond the 67108864 bytes a load reads; the file is kept as it is\n");
    EXPECT_FALSE(list.Save("doh-negative"));
    EXPECT_TRUE(Unchanged(path, text, grown_size));
}

// A stop during a long load cuts it at the stop's read deadline: nothing of
// it is kept, and the file is not saved over. 16 GiB (sparse, within the
// bound of the largest capacity) take far longer to read than the test waits.
TEST_F(DohListFileTest, AStopCutsALongLoadShortAndKeepsTheFile)
{
    const off_t size = off_t(16) << 30;
    const std::string text = positive_header + Row("127.0.0.1", 443, "https://a/") + "\n";
    const std::string path = WriteLongFile("doh-positive.csv", text, size);
    vpiDOHScannerFlowCache list(std::numeric_limits<uint32_t>::max(), path);

    std::atomic<bool> stopping{false};
    vppThread::StopDeadline deadline(stopping);
    std::atomic<bool> returned{false};
    size_t rows = 1;
    std::thread loader([&] {
        vppThread::StopScope scope(deadline);
        rows = list.Load("doh-positive");
        returned = true;
    });
    const bool under_way = WaitUntil([&] { return list.CacheSize() == 1; });
    deadline.Start();
    stopping = true;
    const bool cut = WaitUntil([&] { return returned.load(); }, 10s);
    loader.join();
    ASSERT_TRUE(under_way) << testing::PrintToString(log.Lines());
    ASSERT_TRUE(cut) << "the load ran on after the stop";

    EXPECT_EQ(rows, 0u);
    EXPECT_EQ(list.CacheSize(), 0u);
    EXPECT_EQ(log.Lines(vdLogLevel::operational),
              std::vector<std::string>{"doh-positive: Loading DoH server cache cut short by the stop: " + path +
                                       "; the file is kept as it is\n"});
    EXPECT_FALSE(log.Contains("cache entries"));
    EXPECT_FALSE(list.Save("doh-positive"));
    EXPECT_TRUE(Unchanged(path, text, size));
}

}  // namespace
