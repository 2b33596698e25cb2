// The readers of a signature data file and of one tag of the legacy
// intelligence file (whose records feeds/legacy_records.h reads): one pass
// of the parser builds the header as a small document and the set straight
// from the events, passing over what is not wanted (the other records'
// data). A file whose members come in an order the pass cannot follow (the
// data before its data type or its tag) is read a second time, provided it
// is still the same file.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/file_reader.h"
#include "feeds/signatures/set_stream.h"

namespace vdfSignatureSets {

// A signature data file: its header (the payload less "data" and "id") and
// its set.
struct Payload {
    bool is_object = false;
    json metadata = json::object();
    bool has_data = false;
    // The set of the last "data" member, when its data type was known as it
    // came; nullptr otherwise.
    std::unique_ptr<SetStream> set;
    DataType set_type = DataType::invalid;
    // The file read, for a second read of the same one.
    vppFile::Identity file;
};

// Reads a signature data file. With forced set to a data type, only the set
// is read, by that type; with same_as, only from the file read before:
// another file in its place, or the file written since, throws
// vdException. Throws the reader's errors (vppJson).
Payload ReadPayload(const std::string &path, size_t max_size, DataType forced = DataType::invalid,
                    const vppFile::Identity *same_as = nullptr);

// The set of one legacy tag: the last record of the tag whose header is
// usable gives both the header and the set.
struct LegacyTag {
    std::unique_ptr<TagData> header;
    std::unique_ptr<SetStream> set;  // nullptr: the record has no data
};

// Reads tag's set from the legacy file (feeds/legacy_records.h); type is the
// data type expected from its header. Throws vdException "not found" when no
// record is usable, and vdException when a second read finds another file in
// its place or the file written since. before_second_read, when given, runs
// just before a second read (tests change the file there).
LegacyTag ReadLegacyTag(const std::string &path, const std::string &tag, DataType type,
                        const std::function<void()> &before_second_read = nullptr);

}  // namespace vdfSignatureSets
