/*
 * Reads the signature feed's files into typed sets, streaming each set from the parser as it goes.
 * ReadPayload handles a signature data file: PayloadReader keeps every top-level member except
 * "id" and "data" as metadata, and streams "data" into a SetStream of the type known at that
 * point. ReadLegacyTag walks the legacy file's records, keeps the usable record of the tag, and
 * reads the file again when the set from the first pass cannot stand. Any second read first checks
 * that the file is still the one the first read opened.
 */
#include "feeds/signatures/signature_readers.h"

#include <map>
#include <optional>

#include "feeds/legacy_records.h"

namespace vdfSignatureSets {
namespace {

using vppJson::Input;
using vppLegacyFile::RecordWalk;

// ---- Signature data files ------------------------------------------------------

class PayloadReader : public vppJson::Routed<PayloadReader>
{
public:
    // A forced type other than invalid marks a second read: the header is already known, so
    // metadata members are skipped and the set takes that type.
    PayloadReader(const Input &input, DataType forced, Payload &out) : input(input), forced(forced), out(out) {}

private:
    friend class vppJson::Routed<PayloadReader>;

    // While the sink is busy skipping, building or streaming a member, every event goes to it and
    // the Own handlers see none.
    template <class Event> bool Route(Event &&event)
    {
        if (!sink.Active())
            return false;
        sink.Forward(event);
        return true;
    }

    // A payload that is no object: read past.
    void OwnValue(json &&) {}
    void OwnString(std::string &) {}
    void OwnOpen(bool is_object)
    {
        // Only the outermost container counts as the payload, and only when it is an object; a
        // top-level array sets no is_object.
        if (depth++ == 0 && is_object) {
            out.is_object = true;
            return;
        }
        sink.Skip();
        // The opening event is replayed into the sink so that its skip covers the whole container.
        sink.Forward([&](auto &h) { is_object ? h.StartObject() : h.StartArray(); });
    }
    void OwnClose() { depth--; }

    void OwnKey(const std::string &key)
    {
        // On the second read every member other than "data" is skipped.
        if (key == "data")
            Data();
        else if (key == "id" || forced != DataType::invalid)
            sink.Skip();
        else
            sink.Build(input, out.metadata[key]);
    }

    // The last "data" member stands: each one replaces the set before it.
    void Data()
    {
        out.has_data = true;
        out.set.reset();
        // The type must appear before "data", or come from the forced argument. Data that comes
        // first finds no type and is skipped, and ReadSignaturePayload then reads the file again.
        out.set_type = forced != DataType::invalid ? forced : TypeSoFar();
        if (out.set_type == DataType::invalid) {
            sink.Skip();
            return;
        }
        out.set = std::make_unique<SetStream>(out.set_type, input);
        sink.Stream(*out.set);
    }

    DataType TypeSoFar() const
    {
        const json *type = vppJson::FindMember(out.metadata, "data_type");
        if (type == nullptr || !type->is_string())
            return DataType::invalid;
        return vppDataFeed::Base::GetDataType(type->get<std::string>());
    }

    const Input &input;
    const DataType forced;
    Payload &out;
    vppJson::Sink sink;
    size_t depth = 0;
};

// ---- Legacy records ----------------------------------------------------------------

// A record whose data is built as a set of type.
std::unique_ptr<vppLegacyFile::Record> SetRecord(const Input &input, const std::string *wanted, DataType type,
                                                 bool build_every)
{
    // The factory captures input by reference, so the record must not outlive that Input.
    return std::make_unique<vppLegacyFile::Record>(
        input, wanted, [&input, type] { return std::make_unique<SetStream>(type, input); }, build_every);
}

// The record's set, which SetRecord made a SetStream.
std::unique_ptr<SetStream> TakeSet(vppLegacyFile::Record &record)
{
    // The cast holds only because SetRecord's factory makes every set a SetStream.
    return std::unique_ptr<SetStream>(static_cast<SetStream *>(record.set.release()));
}

// A record's header entry when the record is a usable one of tag.
std::unique_ptr<TagData> UsableHeader(const json &header, const std::string &tag)
{
    try {
        // A record of another tag, one with an unsupported data type, or one whose header throws
        // is not usable.
        if (LegacyRecordTag(header) != tag)
            return nullptr;
        auto entry = ReadLegacyHeader(header);
        return entry->data_type == DataType::invalid ? nullptr : std::move(entry);
    } catch (const std::exception &) {
        // Reported when the metadata was loaded.
        return nullptr;
    }
}

// Throws unless input reads the file a first read saw.
void ExpectSameFile(const Input &input, const vppFile::Identity &first)
{
    const vppFile::Identity *now = input.FileIdentity();
    // A missing identity counts as a change, so a header from one file is never paired with a set
    // from another.
    if (now == nullptr || *now != first)
        throw vdException("the file changed between its two reads");
}

}  // namespace

Payload ReadPayload(const std::string &path, size_t max_size, DataType forced, const vppFile::Identity *same_as)
{
    Input input(path, max_size);
    if (same_as != nullptr)
        ExpectSameFile(input, *same_as);
    Payload payload;
    // Recorded so that a second read can pass it back as same_as.
    payload.file = *input.FileIdentity();
    PayloadReader reader(input, forced, payload);
    vppJson::Parse(input, reader, vppJson::Comments::allowed);
    return payload;
}

LegacyTag ReadLegacyTag(const std::string &path, const std::string &tag, DataType type,
                        const std::function<void()> &before_second_read)
{
    struct Candidate {
        size_t ordinal = 0;
        std::unique_ptr<TagData> header;
        std::unique_ptr<SetStream> set;
        bool set_is_final = false;
    };
    std::optional<Candidate> chosen;
    std::map<std::string, Candidate> by_key;
    vppFile::Identity first_file;
    {
        Input input(path, vppLegacyFile::max_file_size);
        first_file = *input.FileIdentity();
        RecordWalk walk(
            [&](size_t) { return SetRecord(input, &tag, type, false); },
            [&](size_t ordinal, const std::string *key, vppLegacyFile::Record &record) {
                // Keyed records keep the last one per key. Each usable unkeyed record replaces
                // chosen, so the last one stands.
                Candidate candidate{ordinal, UsableHeader(record.header, tag), TakeSet(record), record.set_is_final};
                if (key != nullptr)
                    by_key.insert_or_assign(*key, std::move(candidate));
                else if (candidate.header)
                    chosen = std::move(candidate);
            });
        vppJson::Parse(input, walk, vppJson::Comments::allowed);
    }
    // Of an object's records, the last usable one in key order.
    for (auto &[key, candidate] : by_key) {
        if (candidate.header) {
            // A keyed record's set is never kept from the first pass; clearing the flag forces the
            // second read.
            candidate.set_is_final = false;
            chosen = std::move(candidate);
        }
    }
    if (!chosen)
        throw vdException("not found");

    const DataType chosen_type = chosen->header->data_type;
    // The set is also rebuilt when the caller's type differs from the header's, for example after
    // the feed changed a tag's type.
    if (!chosen->set_is_final || chosen_type != type) {
        // Its data came before its tag, or under another data type: read the
        // chosen record again, its data by its own header's type.
        chosen->set.reset();
        if (before_second_read)
            before_second_read();
        Input input(path, vppLegacyFile::max_file_size);
        ExpectSameFile(input, first_file);
        RecordWalk walk(
            [&](size_t ordinal) { return SetRecord(input, nullptr, chosen_type, ordinal == chosen->ordinal); },
            [&](size_t ordinal, const std::string *, vppLegacyFile::Record &record) {
                if (ordinal == chosen->ordinal)
                    chosen->set = TakeSet(record);
            });
        vppJson::Parse(input, walk, vppJson::Comments::allowed);
    }
    return LegacyTag{std::move(chosen->header), std::move(chosen->set)};
}

}  // namespace vdfSignatureSets
