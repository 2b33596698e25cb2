// Parsing of the JSON reader: the input the parser reads (a text, or a file
// piece by piece), the document builder, and the two entry points every
// reader of a whole document uses.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/json_sax.h"
#include "common/thread_toolkit.h"

namespace vppJson {
namespace {

// Keys longer than this are cut in messages.
constexpr size_t max_quoted_key_length = 80;

// Keys over 80 bytes are cut to 80 plus "...". dump writes the result as a JSON string, so quotes
// and control characters are escaped. The replace handler substitutes for invalid UTF-8, such as a
// character split by the cut, where dump would otherwise throw.
std::string Quoted(const std::string &key)
{
    std::string shown = key.size() > max_quoted_key_length ? key.substr(0, max_quoted_key_length) + "..." : key;
    return json(shown).dump(-1, ' ', false, json::error_handler_t::replace);
}

size_t CountLines(const char *begin, const char *end)
{
    return static_cast<size_t>(std::count(begin, end, '\n'));
}

}  // namespace

DocumentError::DocumentError(const std::string &source, const std::string &problem)
    : std::runtime_error(source + ": " + problem), source(source), problem(problem)
{
}

StructureError::StructureError(const std::string &source, size_t line, const std::string &rule,
                               std::optional<std::string> duplicate_key)
    : DocumentError(source, "line " + std::to_string(line) + ": " + rule), line(line), rule(rule),
      duplicate_key(std::move(duplicate_key))
{
}

Stopped::Stopped(const std::string &source) : DocumentError(source, "read cut short by a stop") {}

// ---- Input -------------------------------------------------------------------

Input::Input(std::string_view text, std::string source) : source(std::move(source))
{
    Take(text);
}

Input::Input(const std::string &path, size_t max_size) : source(path), max_size(max_size)
{
    file.emplace(path);
    // A missing file gets the system's ENOENT text, and any other failure the reader's own error.
    // The size is checked here and again while reading.
    if (file->Status() == vppFile::ReadStatus::missing)
        throw ReadError(path, std::strerror(ENOENT));
    if (file->Status() != vppFile::ReadStatus::ok)
        throw ReadError(path, file->Error());
    if (file->Size() > max_size)
        throw ReadError(path, "larger than " + std::to_string(max_size) + " bytes");
    NextPiece();
}

size_t Input::Line() const
{
    // Lines in earlier pieces, plus newlines before the next byte, plus 1. At the start of the
    // third line of the first piece this is 0 + 2 + 1 = 3.
    return lines_before_piece + CountLines(piece_begin, at) + 1;
}

void Input::ThrowIfCut() const
{
    switch (cut) {
    case Cut::none:
        return;
    case Cut::nul:
        throw StructureError(source, cut_line, "NUL byte");
    case Cut::stop:
        throw Stopped(source);
    case Cut::read:
        throw ReadError(source, read_error);
    }
}

bool Input::CheckStop()
{
    // Only a text not yet cut can be stopped, so a NUL or read cut keeps its own error.
    if (cut == Cut::none && vppThread::ReadMustStop())
        CutShort(Cut::stop);
    return cut == Cut::stop;
}

void Input::NextPiece()
{
    // The finished piece's newlines are counted first. If nothing more is read, at == piece_end
    // stays and the iterator sees the end.
    lines_before_piece += CountLines(piece_begin, piece_end);
    piece_begin = at = piece_end;
    if (!file || cut != Cut::none || CheckStop())
        return;
    std::string_view piece;
    // false with no error text is the end of the file.
    if (!file->Next(piece)) {
        if (!file->Error().empty()) {
            read_error = file->Error();
            CutShort(Cut::read);
        }
        return;
    }
    // The running total catches a file that grew past max_size after the open-time check.
    read_so_far += piece.size();
    // The file may have grown since it was opened.
    if (read_so_far > max_size) {
        read_error = "larger than " + std::to_string(max_size) + " bytes";
        CutShort(Cut::read);
        return;
    }
    Take(piece);
}

void Input::Take(std::string_view piece)
{
    piece_begin = at = piece.data();
    piece_end = piece.data() + piece.size();
    // A NUL ends the text. A piece from the file start holding a, newline, b, NUL gives cut_line
    // 2.
    if (const void *nul = std::memchr(piece.data(), '\0', piece.size())) {
        piece_end = static_cast<const char *>(nul);
        cut_line = lines_before_piece + CountLines(piece_begin, piece_end) + 1;
        cut = Cut::nul;
    }
}

void Input::CutShort(Cut why)
{
    cut = why;
    // The iterator then reports the end, and Guard::parse_error turns the parser's error into this
    // cut.
    at = piece_end;
}

// ---- Documents -----------------------------------------------------------------

void ValueBuilder::Key(std::string &key)
{
    json &object = *open.back();
    // With last_wins, object[key] returns the existing member and Place overwrites it.
    if (keys == Keys::unique && object.contains(key))
        throw StructureError(input->Source(), input->Line(), "duplicate key " + Quoted(key), key);
    member = &object[std::move(key)];
}

json *ValueBuilder::Place(json &&value)
{
    if (open.empty()) {
        root = std::move(value);
        complete = !root.is_structured();
        return &root;
    }
    json &parent = *open.back();
    // Only the innermost container grows; a parent array gets its next element after its child is
    // closed, so the pointers in open stay valid.
    if (parent.is_array()) {
        parent.push_back(std::move(value));
        return &parent.back();
    }
    *member = std::move(value);
    return member;
}

void ValueBuilder::Close()
{
    open.pop_back();
    complete = open.empty();
}

json ParseText(std::string_view text, const std::string &source, Comments comments, Keys keys)
{
    Input input(text, source);
    ValueBuilder builder(keys, input);
    Parse(input, builder, comments);
    return builder.Take();
}

json ParseFile(const std::string &path, size_t max_size, Keys keys)
{
    Input input(path, max_size);
    ValueBuilder builder(keys, input);
    Parse(input, builder, Comments::allowed);
    return builder.Take();
}

}  // namespace vppJson
