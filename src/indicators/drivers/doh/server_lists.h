// The encrypted-DNS prober's verdicts: one record per probed server, and the
// two bounded lists (servers detected, with the URL that answered, and
// servers probed without success) kept across restarts as CSV files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "indicators/cache/lru_cache.h"
#include "vd_addr.h"
#include "vd_flow.h"

// One server: the endpoint that did not start a flow, by address and port.
struct vpiDOHScannerFlowCacheEntry {
    vpiDOHScannerFlowCacheEntry() = default;
    // The flow's server. Reads the flow under its lock; throws vdException
    // for an IP version other than 4 or 6.
    explicit vpiDOHScannerFlowCacheEntry(const vdFlow::Ptr &flow);

    // The server's digest: xxh64 of its address bytes then its port, both
    // in network byte order. Throws vdException as the constructor does.
    static void Hash(const vdFlow::Ptr &flow, vdDigest &digest);
    // The same digest of an IPv4 or IPv6 address with its port; throws
    // vdException for any other family.
    static vdDigest Hash(const vdAddr &address);

    vdDigest digest = 0;
    vdAddr address;   // port included
    std::string url;  // the last URL probed; empty until a probe
};

// One positive row without the line end: digest, address, port, URL.
std::ostream &operator<<(std::ostream &out, const vpiDOHScannerFlowCacheEntry &entry);

namespace vppDohLists {

// The longest URL a probe makes: a host name of 253 bytes, a port and a
// route of at most max_route_length bytes fit well within it.
constexpr size_t max_url_length = 2048;
constexpr size_t max_route_length = 1024;
// A list file is read line by line; a line longer than this (its line end,
// LF or CR LF, not counted) is damage. Every row the lists write fits
// within it.
constexpr size_t max_line_length = 4096;
// A list file is read up to the header and, for each server the list can
// hold, one line of max_line_length bytes and its CR LF, and never less than
// min_file_bound: a list whose capacity was lowered still reads what a
// larger one saved (some 800,000 positive rows of a usual length). Of a
// larger file only the last FileBound bytes are read: its newest rows.
constexpr uint64_t min_file_bound = uint64_t(64) << 20;
uint64_t FileBound(size_t capacity);
// A load says the first bad lines and, apart, the first skipped rows, each
// with its line number and why, and then only counts them: a few show what
// is wrong with a file, and a damaged one may hold millions, each said line
// a write to the log (64 MiB of one-byte lines gave gigabytes of it and held
// the load for tens of seconds).
constexpr size_t max_lines_said_per_kind = 10;

// How parsing a list's text ended: the rows kept, the rows skipped and the
// bad lines, every one of them read past.
struct ParseResult {
    size_t rows = 0;
    size_t skipped = 0;
    size_t bad = 0;
};

// Why a line was not kept: a fixed text, or a field's text quoted between
// two fixed texts. Made into text only when said: a file may hold millions
// of such lines, and a load says few of them.
class Reason
{
public:
    Reason() = default;
    // text must outlive the reason: a literal, or a static string.
    Reason(const char *text) : before(text) {}
    Reason(const char *before, std::string field, const char *after)
        : before(before), field(std::move(field)), after(after)
    {
    }

    std::string Text() const;

private:
    const char *before = "";
    std::optional<std::string> field;
    const char *after = "";
};

// What a line held: a row, kept; a row refused for a field of its own,
// skipped; or no row at all, bad. The lines after it are read either way.
// why says what was wrong, unless kept.
struct RowOutcome {
    enum class Kind { kept, skipped, bad };

    static RowOutcome Kept() { return {}; }
    static RowOutcome Skipped(Reason why) { return {Kind::skipped, std::move(why)}; }
    static RowOutcome Bad(Reason why) { return {Kind::bad, std::move(why)}; }

    Kind kind = Kind::kept;
    Reason why;
};

using RowParser = std::function<RowOutcome(std::string_view)>;
// Told of a line not kept (skipped or bad), with its line (from 1) and why.
using LineReport = std::function<void(RowOutcome::Kind kind, size_t line, const Reason &why)>;

// Walks a list file's text as it comes, in pieces of any size: a line ends
// at LF, CRs right before it belonging to its end; the first line (the header)
// and blank lines are skipped, every line is left-trimmed, and a last line
// without its line end is not used. A line longer than max_line_length is
// bad; neither it nor a row skipped or bad ends the walk: one damaged line
// costs only itself. Holds one line at most, whatever the text's size.
// Lines not kept are all counted; the first report_at_most of each kind are
// reported, the rest only counted, at no cost beyond that.
class LineParser
{
public:
    explicit LineParser(RowParser row, LineReport report = nullptr,
                        size_t report_at_most = std::numeric_limits<size_t>::max())
        : row(std::move(row)), report(std::move(report)), report_at_most(report_at_most)
    {
    }

    // Takes the next piece of text.
    void Feed(std::string_view piece);
    const ParseResult &Result() const { return result; }

private:
    // Keeps part of a line that goes on in the next piece, up to the bound.
    void Hold(std::string_view part);
    // text: the line without its LF, in the piece or held.
    void EndLine(std::string_view text);
    void Count(const RowOutcome &outcome);

    RowParser row;
    LineReport report;
    size_t report_at_most;
    ParseResult result;
    std::string line;   // a line begun in an earlier piece, up to the bound
    size_t number = 1;  // of the line being read
    bool overlong = false;
};

// The whole text through a LineParser.
ParseResult ParseLines(const std::string &text, const RowParser &row, const LineReport &report = nullptr);

}  // namespace vppDohLists

// What both lists share: a bounded LRU keyed by server digest, a file path,
// and loading and saving the file whole. Derived lists supply the header
// and the row format.
template <class V> class vpiDOHServerList : public vdLRUCache<vdDigest, V>
{
public:
    using Base = vdLRUCache<vdDigest, V>;

    // Throws vdException for a capacity of 0.
    vpiDOHServerList(size_t capacity, const std::string &path) : Base(capacity, true), path(path) {}
    virtual ~vpiDOHServerList() = default;

    // Reads the file into the list line by line: with more rows than the
    // capacity the last ones stay. A missing file is silently empty. A row
    // skipped or bad is logged with name, path and line, and the load reads
    // on; past vppDohLists::max_lines_said_per_kind bad lines, or as many
    // skipped rows, the rest of that kind are counted
    // in one line at the end of the load, before any line saying the file is
    // kept. Of a file over vppDohLists::FileBound only the last FileBound
    // bytes are read, from the first line that starts in them; this is
    // logged, and the lines are numbered from there. A file that cannot be
    // opened or read, one that grows past what a load reads while it is
    // read, or a load that the stop's read deadline cuts short
    // (vppThread::ReadMustStop) leaves the list empty and the file as it
    // is: Save will not write over it. Returns the rows loaded. Never
    // throws. Threads: only while no other thread uses the list.
    size_t Load(const std::string &name);
    // Replaces the file with the whole list; on failure the old file stays
    // and the reason is logged. False, the file untouched, after a load
    // that kept the file. Never throws.
    bool Save(const std::string &name) const;

    // Parses a file's text into the list, as Load does after reading.
    vppDohLists::ParseResult Parse(const std::string &text, const vppDohLists::LineReport &report = nullptr);
    // The file's text: the header, then one row per server from the least
    // to the most recently used, so that a load restores the order.
    std::string Render() const;

    const std::string path;

protected:
    virtual const char *Header() const = 0;
    // Inserts the row's server when the line is one to keep.
    virtual vppDohLists::RowOutcome ParseRow(std::string_view line) = 0;
    virtual void RenderRow(std::ostream &out, const vdDigest &digest, const V &value) const = 0;

private:
    void LoadFile(const std::string &name, size_t &rows);
    // The file was not read (it could not be, it grew, or the stop came):
    // nothing of it is kept, and it is not saved over.
    void KeepFile();

    bool file_kept = false;
};

// Servers detected, with the URL that answered.
class vpiDOHScannerFlowCache : public vpiDOHServerList<vpiDOHScannerFlowCacheEntry>
{
public:
    using vpiDOHServerList::vpiDOHServerList;

protected:
    const char *Header() const override { return "\"digest\",\"address\",\"port\",\"url\""; }
    vppDohLists::RowOutcome ParseRow(std::string_view line) override;
    void RenderRow(std::ostream &out, const vdDigest &digest, const vpiDOHScannerFlowCacheEntry &value) const override;
};

// Servers probed without success; the value is always true.
class vpiDOHScannerDigestCache : public vpiDOHServerList<bool>
{
public:
    using vpiDOHServerList::vpiDOHServerList;

protected:
    const char *Header() const override { return "\"digest\""; }
    vppDohLists::RowOutcome ParseRow(std::string_view line) override;
    void RenderRow(std::ostream &out, const vdDigest &digest, const bool &value) const override;
};

extern template class vpiDOHServerList<vpiDOHScannerFlowCacheEntry>;
extern template class vpiDOHServerList<bool>;
