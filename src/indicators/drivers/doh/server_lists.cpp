#include "indicators/drivers/doh/server_lists.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>

#include "common/host_names.h"
#include "common/state_file.h"
#include "common/thread_toolkit.h"

namespace {

// Text of a field quoted in a message: at most this many bytes, anything
// unprintable shown as '?', so a damaged file cannot garble the log.
constexpr size_t max_quoted_length = 40;
constexpr size_t digest_text_length = 16;
constexpr size_t port_text_length = 5;

std::string Quote(const std::string &text)
{
    std::string quoted = "'";
    for (size_t i = 0; i < text.size() && i < max_quoted_length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        quoted += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
    }
    if (text.size() > max_quoted_length)
        quoted += "...";
    return quoted + "'";
}

// Cuts rest at its first comma: the text before it into field; false when
// there is no comma.
bool NextField(std::string_view &rest, std::string_view &field)
{
    // Fields are short: a plain scan, not a library search set up per call.
    const auto comma = std::find(rest.begin(), rest.end(), ',');
    if (comma == rest.end())
        return false;
    field = rest.substr(0, static_cast<size_t>(comma - rest.begin()));
    rest.remove_prefix(field.size() + 1);
    return true;
}

// Why a field is no digest, or nothing when it is one.
std::optional<vppDohLists::Reason> ParseDigest(const std::string &text, vdDigest &digest)
{
    if (!vd_string_to_xxh64(text, digest))
        return vppDohLists::Reason("digest: ", text, " is not 16 hexadecimal digits");
    return std::nullopt;
}

// Any text: the address is informational, the digest is the key. Text that
// is no address gives no address, written back as an empty field.
void ParseAddress(const std::string &text, vdAddr &address)
{
    vdAddr::Create(address, text);
}

// As std::stoul reads it: the leading number, after an optional sign, with
// anything after it ignored; the low 16 bits are the port ("-1" is 65535).
// Why the field is no port, or nothing when it is one.
std::optional<vppDohLists::Reason> ParsePort(std::string text, uint16_t &port)
{
    vd_trim(text);
    unsigned long number = 0;
    try {
        number = std::stoul(text);
    } catch (const std::logic_error &e) {
        vd_dprintf("error converting string to port address: %s: %s\n", e.what(), text.c_str());
        return vppDohLists::Reason("port: ", std::move(text), " is not a port number");
    }
    port = static_cast<uint16_t>(number);
    return std::nullopt;
}

// The reasons that name the line bound, made once: a reason keeps only a
// pointer to its text.
const char *LineTooLong()
{
    static const std::string text = "line: longer than " + std::to_string(vppDohLists::max_line_length) + " bytes";
    return text.c_str();
}

const char *RowTooLong()
{
    static const std::string text =
        "row: written back, longer than " + std::to_string(vppDohLists::max_line_length) + " bytes";
    return text.c_str();
}

// Digest, address and port, each followed by a comma: the most a positive
// row holds before its URL.
constexpr size_t longest_row_head = digest_text_length + INET6_ADDRSTRLEN + port_text_length + 3;
static_assert(longest_row_head + vppDohLists::max_url_length <= vppDohLists::max_line_length,
              "a row the prober makes must load back");

// Whether the row, written in its own form, fits a line. Its address and
// port may come out longer than the text they were read from ("-1" is
// written 65535), so a loaded row near the line bound is measured.
bool FitsALine(const vpiDOHScannerFlowCacheEntry &entry)
{
    if (longest_row_head + entry.url.size() <= vppDohLists::max_line_length)
        return true;
    std::ostringstream row;
    row << entry;
    return row.tellp() <= static_cast<std::streamoff>(vppDohLists::max_line_length);
}

// How reading a list file ended.
enum class Reading {
    done,       // at its end
    failed,     // on a read error, which the reader's Error() names
    grew,       // past what a load reads, while it was read
    cut_short,  // by the stop's read deadline
};

// Feeds the file to parser piece by piece, within bound bytes and until the
// stop's read deadline, so that neither a runaway file nor a stop waits for
// the end of a long read. Of a larger file the last bound bytes are fed, and
// the byte before them: the parser takes the line cut there for the header,
// so a partial row is never read as one, and a row that starts right at the
// cut is still read.
Reading FeedFile(vppFile::SequentialReader &file, vppDohLists::LineParser &parser, uint64_t bound)
{
    uint64_t cap = bound;
    if (file.Size() > bound) {
        cap = bound + 1;
        if (!file.Skip(file.Size() - cap))
            return Reading::failed;
    }
    uint64_t read = 0;  // counted too: the file may grow while it is read
    std::string_view piece;
    while (true) {
        if (vppThread::ReadMustStop())
            return Reading::cut_short;
        if (!file.Next(piece))
            return file.Error().empty() ? Reading::done : Reading::failed;
        read += piece.size();
        if (read > cap)
            return Reading::grew;
        parser.Feed(piece);
    }
}

// The lines a load does not keep: the first of each kind, as the parser
// reports them, are said as they come; the rest are said in one line per
// kind at the end.
class LoadReport
{
public:
    LoadReport(const std::string &name, const std::string &path) : name(name), path(path) {}

    void Line(vppDohLists::RowOutcome::Kind kind, size_t line, const vppDohLists::Reason &why) const;
    // For each kind over the bound, how many lines were not said.
    void SayNotShown(const vppDohLists::ParseResult &result) const;

private:
    static size_t NotShown(size_t all) { return all - std::min(all, vppDohLists::max_lines_said_per_kind); }

    const std::string &name;
    const std::string &path;
};

void LoadReport::Line(vppDohLists::RowOutcome::Kind kind, size_t line, const vppDohLists::Reason &why) const
{
    if (kind == vppDohLists::RowOutcome::Kind::skipped)
        vd_printf("%s: DoH server cache: %s: skipped line #%zu: %s\n", name.c_str(), path.c_str(), line,
                  why.Text().c_str());
    else
        vd_printf("%s: Error loading DoH server cache: %s: parse error at line #%zu: %s\n", name.c_str(), path.c_str(),
                  line, why.Text().c_str());
}

void LoadReport::SayNotShown(const vppDohLists::ParseResult &result) const
{
    if (NotShown(result.bad) > 0)
        vd_printf("%s: Error loading DoH server cache: %s: %zu more bad line(s) not shown (%zu in all)\n", name.c_str(),
                  path.c_str(), NotShown(result.bad), result.bad);
    if (NotShown(result.skipped) > 0)
        vd_printf("%s: DoH server cache: %s: %zu more skipped line(s) not shown (%zu in all)\n", name.c_str(),
                  path.c_str(), NotShown(result.skipped), result.skipped);
}

uint64_t SaturatingMultiply(uint64_t a, uint64_t b)
{
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
        return std::numeric_limits<uint64_t>::max();
    return a * b;
}

}  // namespace

vpiDOHScannerFlowCacheEntry::vpiDOHScannerFlowCacheEntry(const vdFlow::Ptr &flow)
{
    std::lock_guard<std::recursive_mutex> guard(flow->lock);
    address = flow->origin == 1 ? flow->upper_addr : flow->lower_addr;
    Hash(flow, digest);
}

void vpiDOHScannerFlowCacheEntry::Hash(const vdFlow::Ptr &flow, vdDigest &digest)
{
    std::lock_guard<std::recursive_mutex> guard(flow->lock);
    if (flow->ip_version != 4 && flow->ip_version != 6) {
        throw vdException("%s: invalid IP version: %hhu",
                          "static void vpiDOHScannerFlowCacheEntry::Hash(const vdFlow::Ptr &, vdDigest &)",
                          flow->ip_version);
    }
    const vdAddr &server = flow->origin == 1 ? flow->upper_addr : flow->lower_addr;
    const uint16_t port = server.GetPort(false);
    uint8_t bytes[sizeof(in6_addr) + sizeof(port)];
    const size_t length = flow->ip_version == 4 ? sizeof(in_addr) : sizeof(in6_addr);
    std::memcpy(bytes, vppHost::AddressBytes(server), length);
    std::memcpy(bytes + length, &port, sizeof(port));
    digest = vd_xxh64(bytes, length + sizeof(port), 0);
}

vdDigest vpiDOHScannerFlowCacheEntry::Hash(const vdAddr &address)
{
    if (!vppHost::IsIPv4(address) && !vppHost::IsIPv6(address))
        throw vdException("DoH server address: not an IP address");
    const uint16_t port = address.GetPort(false);
    uint8_t bytes[sizeof(in6_addr) + sizeof(port)];
    const size_t length = vppHost::IsIPv4(address) ? sizeof(in_addr) : sizeof(in6_addr);
    std::memcpy(bytes, vppHost::AddressBytes(address), length);
    std::memcpy(bytes + length, &port, sizeof(port));
    return vd_xxh64(bytes, length + sizeof(port), 0);
}

std::ostream &operator<<(std::ostream &out, const vpiDOHScannerFlowCacheEntry &entry)
{
    // Made here rather than through the address's shared text cache: the
    // row needs no lock beyond the list's own.
    std::string address;
    vdAddr::MakeString(entry.address, address, vppHost::addr_text_plain);
    return out << vd_xxh64_to_string(entry.digest) << ',' << address << ',' << entry.address.GetPort(true) << ','
               << entry.url;
}

namespace vppDohLists {

namespace {

// The end of the first line of text, or npos. Lines are short: the first
// bytes are scanned plainly, a library search set up per call costing more
// than the scan of a short line.
size_t FindLineEnd(std::string_view text)
{
    constexpr size_t plain_scan = 64;
    const size_t scanned = std::min(text.size(), plain_scan);
    for (size_t at = 0; at < scanned; at++)
        if (text[at] == '\n')
            return at;
    return text.find('\n', scanned);
}

// As isspace in the C locale, without a call per line.
bool IsBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

std::string Reason::Text() const
{
    return before + (field ? Quote(*field) : "") + after;
}

uint64_t FileBound(size_t capacity)
{
    // The header, then the rows.
    const uint64_t lines = capacity == std::numeric_limits<size_t>::max() ? capacity : uint64_t(capacity) + 1;
    return std::max(min_file_bound, SaturatingMultiply(lines, max_line_length + 2));
}

void LineParser::Feed(std::string_view piece)
{
    while (!piece.empty()) {
        const size_t end = FindLineEnd(piece);
        if (end == std::string_view::npos) {
            Hold(piece);
            break;
        }
        const std::string_view part = piece.substr(0, end);
        // A line that lies whole in the piece is used where it lies: a file
        // may hold millions of short lines.
        if (line.empty() && !overlong) {
            overlong = part.size() > max_line_length + 1;
            EndLine(part);
        } else {
            Hold(part);
            EndLine(line);
        }
        piece.remove_prefix(end + 1);
    }
}

void LineParser::Hold(std::string_view part)
{
    // Room for the CR of a CR LF end, taken off when the line ends.
    if (line.size() + part.size() > max_line_length + 1)
        overlong = true;
    else
        line.append(part);
}

void LineParser::EndLine(std::string_view text)
{
    // CRs before the LF belong to the line end (a file saved with CR LF).
    while (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    if (text.size() > max_line_length)
        overlong = true;
    if (number > 1 && overlong) {
        Count(RowOutcome::Bad(LineTooLong()));
    } else if (number > 1 && !text.empty()) {
        // Most lines start with their row: no trim to make.
        if (IsBlank(text.front())) {
            std::string trimmed(text);
            vd_ltrim(trimmed);
            if (!trimmed.empty())
                Count(row(trimmed));
        } else {
            Count(row(text));
        }
    }
    number++;
    line.clear();
    overlong = false;
}

void LineParser::Count(const RowOutcome &outcome)
{
    switch (outcome.kind) {
    case RowOutcome::Kind::kept:
        result.rows++;
        return;
    case RowOutcome::Kind::skipped:
        if (++result.skipped > report_at_most)
            return;
        break;
    case RowOutcome::Kind::bad:
        if (++result.bad > report_at_most)
            return;
        break;
    }
    if (report)
        report(outcome.kind, number, outcome.why);
}

ParseResult ParseLines(const std::string &text, const RowParser &row, const LineReport &report)
{
    LineParser parser(row, report);
    parser.Feed(text);
    return parser.Result();
}

}  // namespace vppDohLists

template <class V> size_t vpiDOHServerList<V>::Load(const std::string &name)
{
    size_t rows = 0;
    vppThread::Guard([&] { LoadFile(name, rows); },
                     [&](const char *what) {
                         rows = this->CacheSize();
                         vd_printf("%s: Error loading DoH server cache: %s: %s\n", name.c_str(), path.c_str(), what);
                         vd_dprintf("Loaded %zu %s cache entries.\n", rows, name.c_str());
                     });
    return rows;
}

template <class V> void vpiDOHServerList<V>::LoadFile(const std::string &name, size_t &rows)
{
    const auto kept = [&](const std::string &why) {
        KeepFile();
        vd_printf("%s: Error loading DoH server cache: %s: %s; the file is kept as it is\n", name.c_str(), path.c_str(),
                  why.c_str());
    };
    vppFile::SequentialReader file(path);
    if (file.Status() == vppFile::ReadStatus::missing)
        return;
    if (file.Status() != vppFile::ReadStatus::ok)
        return kept(file.Error());
    LoadReport report(name, path);
    vppDohLists::LineParser parser([this](std::string_view line) { return ParseRow(line); },
                                   [&report](vppDohLists::RowOutcome::Kind kind, size_t line,
                                             const vppDohLists::Reason &why) { report.Line(kind, line, why); },
                                   vppDohLists::max_lines_said_per_kind);
    const uint64_t bound = vppDohLists::FileBound(this->GetMaxEntries());
    // Said before the lines it numbers.
    if (file.Size() > bound)
        vd_printf("%s: DoH server cache: %s: larger than %llu bytes; only its last %llu bytes are read, their "
                  "lines numbered from there\n",
                  name.c_str(), path.c_str(), static_cast<unsigned long long>(bound),
                  static_cast<unsigned long long>(bound));
    const Reading reading = FeedFile(file, parser, bound);
    // Before the line that says how the load ended, whichever way.
    report.SayNotShown(parser.Result());
    switch (reading) {
    case Reading::failed:
        return kept(file.Error());
    case Reading::grew:
        return kept("grew while read, beyond the " + std::to_string(bound) + " bytes a load reads");
    case Reading::cut_short:
        KeepFile();
        vd_printf("%s: Loading DoH server cache cut short by the stop: %s; the file is kept as it is\n", name.c_str(),
                  path.c_str());
        return;
    case Reading::done:
        break;
    }
    rows = parser.Result().rows;
    vd_dprintf("Loaded %zu %s cache entries.\n", rows, name.c_str());
}

template <class V> void vpiDOHServerList<V>::KeepFile()
{
    std::lock_guard<std::mutex> guard(this->lock);
    this->recency.clear();
    this->entries.clear();
    file_kept = true;
}

template <class V> bool vpiDOHServerList<V>::Save(const std::string &name) const
{
    if (file_kept)
        return false;
    bool saved = false;
    vppThread::Guard(
        [&] {
            const size_t rows = this->CacheSize();
            std::optional<std::string> error = vppStateFile::Write(path, Render());
            if (error) {
                vd_printf("%s: Error saving DoH server cache: %s: %s\n", name.c_str(), path.c_str(), error->c_str());
                return;
            }
            vd_dprintf("Saved %zu %s cache entries.\n", rows, name.c_str());
            saved = true;
        },
        [&](const char *what) {
            vd_printf("%s: Error saving DoH server cache: %s: %s\n", name.c_str(), path.c_str(), what);
        });
    return saved;
}

template <class V>
vppDohLists::ParseResult vpiDOHServerList<V>::Parse(const std::string &text, const vppDohLists::LineReport &report)
{
    return vppDohLists::ParseLines(
        text, [this](std::string_view line) { return ParseRow(line); }, report);
}

template <class V> std::string vpiDOHServerList<V>::Render() const
{
    std::ostringstream out;
    out << Header() << '\n';
    std::lock_guard<std::mutex> guard(this->lock);
    for (auto key = this->recency.rbegin(); key != this->recency.rend(); ++key) {
        RenderRow(out, *key, this->entries.at(*key).value);
        out << '\n';
    }
    return out.str();
}

template class vpiDOHServerList<vpiDOHScannerFlowCacheEntry>;
template class vpiDOHServerList<bool>;

vppDohLists::RowOutcome vpiDOHScannerFlowCache::ParseRow(std::string_view line)
{
    using vppDohLists::RowOutcome;
    // Fields are viewed in the line, copied only once the row is whole.
    std::string_view rest = line;
    std::string_view digest_text, address_text, port_text;
    if (!NextField(rest, digest_text) || !NextField(rest, address_text) || !NextField(rest, port_text))
        return RowOutcome::Bad("expected 4 fields: digest, address, port, url");

    // The digest is the key, taken as written, whatever the address and
    // port beside it: they are informational.
    vpiDOHScannerFlowCacheEntry entry;
    uint16_t port = 0;
    std::optional<vppDohLists::Reason> problem = ParseDigest(std::string(digest_text), entry.digest);
    if (!problem)
        problem = ParsePort(std::string(port_text), port);
    if (problem)
        return RowOutcome::Bad(std::move(*problem));

    // The URL is kept whatever its text: it is only written back (intel
    // carries the URL of a probe of its own), and the line bound bounds it.
    ParseAddress(std::string(address_text), entry.address);
    entry.address.SetPort(htons(port));
    entry.url = rest;
    // Written back longer than a line, the row would be bad at the next
    // load: this server goes unlisted instead, with a line saying why.
    if (!FitsALine(entry))
        return RowOutcome::Skipped(RowTooLong());
    CacheInsert(entry.digest, entry, false);
    return RowOutcome::Kept();
}

void vpiDOHScannerFlowCache::RenderRow(std::ostream &out, const vdDigest &,
                                       const vpiDOHScannerFlowCacheEntry &value) const
{
    out << value;
}

vppDohLists::RowOutcome vpiDOHScannerDigestCache::ParseRow(std::string_view line)
{
    std::string text(line.substr(0, line.find(',')));
    vd_trim(text);
    vdDigest digest = 0;
    std::optional<vppDohLists::Reason> problem = ParseDigest(text, digest);
    if (problem)
        return vppDohLists::RowOutcome::Bad(std::move(*problem));
    CacheInsert(digest, true, false);
    return vppDohLists::RowOutcome::Kept();
}

void vpiDOHScannerDigestCache::RenderRow(std::ostream &out, const vdDigest &digest, const bool &) const
{
    out << vd_xxh64_to_string(digest);
}
