// The events input read and parsed ahead on threads of its own, handed out
// as requests strictly in the order of the lines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "event_reader.h"
#include "line_source.h"

class RequestStream
{
public:
    // What is read ahead of its turn is bounded twice, each bound on its own.
    // The text of the lines read, until parsed (a line read in its turn,
    // until handed out); beyond it the reading waits. A line longer than the
    // bound is read once no other text is ahead.
    static constexpr size_t max_text_ahead = 16 * 1024 * 1024;
    // What parsing builds (values, strings, containers, the flows made from
    // them), charged as it is built until its line is handed out; beyond it
    // a parser waits, unless its line is the next to be handed out: a line
    // that costs more than the bound still goes, and nothing else is parsed
    // beside it.
    static constexpr size_t max_cost_ahead = 64 * 1024 * 1024;
    // A parser adds to the shared cost this much at a time.
    static constexpr size_t charge_step = 256 * 1024;
    // Lines read ahead are handed to the parsers in batches of at most this
    // many lines and this much text; a batch goes early when the input has
    // no whole line ready, so that a line typed or piped in slowly is not
    // held back.
    static constexpr size_t batch_lines = 256;
    static constexpr size_t batch_text = 1024 * 1024;
    // Parser threads at most: enough to keep ahead of the plug-in.
    static constexpr unsigned max_parsers = 6;

    explicit RequestStream(LineSource &source);
    // Stops the reading (also while it waits for input) and the parsers.
    ~RequestStream();

    // Any thread: ends the stream at once, now or later. The reading stops
    // (also while it waits for input), a parse in progress is cut short, and
    // Next returns false, also while it waits for a line to be parsed.
    void Interrupt();

    RequestStream(const RequestStream &) = delete;
    RequestStream &operator=(const RequestStream &) = delete;

    // The next request, in line order; false at the end of the input or
    // once interrupted. Throws what reading or parsing the line threw
    // (InputError for a bad line, std::runtime_error when reading fails);
    // nothing after it is handed out.
    bool Next(ReplayRequest &request);
    // Number (from 1) of the line Next returned or failed on last.
    size_t LineNumber() const { return line_number; }

private:
    struct Line {
        size_t order = 0;  // from 0, as read
        size_t number = 0;
        std::string text;
        size_t text_bytes = 0;  // charged to the text ahead
        std::optional<ReplayRequest> request;  // none: read in its turn
        std::exception_ptr error;
        size_t cost = 0;  // what its parse built and still holds
    };
    struct Batch {
        std::vector<Line> lines;
        size_t text_bytes = 0;
        // Lines parsed, from the first (guarded by lock).
        size_t ready = 0;
        // The last batch: the input ended, or reading it failed.
        bool last = false;
        std::exception_ptr end_error;
        size_t end_line = 0;
    };
    using BatchPtr = std::shared_ptr<Batch>;
    class Meter;
    // Thrown through a parse when the stream stops.
    struct Stopping {
    };

    // Interrupts, then waits for the threads to end.
    void Stop();
    void ReadAhead();
    void ReadLines(BatchPtr &batch);
    // False when the stream is stopping.
    bool Submit(const BatchPtr &batch);
    void Parse();
    void ParseBatch(Batch &batch);
    // Adds a parser's charges to the shared cost and makes its parsed lines
    // and freed text known; with room_needed, waits while the cost is beyond
    // the bound (throws Stopping when the stream stops).
    void Publish(Meter &meter, bool room_needed);
    // The next line of the current batch or of the batches after it, once
    // parsed; false at the end of the last batch.
    bool TakeLine(Line *&line);
    // Gives back what a line handed out held ahead.
    void Release(Line &line);

    LineSource &source;
    std::mutex lock;
    std::condition_variable text_room;  // the reader waits for text to be parsed
    std::condition_variable cost_room;  // parsers wait for lines to be handed out
    std::condition_variable work;       // the parsers wait for batches
    std::condition_variable finished;   // Next waits for the next line
    std::deque<BatchPtr> in_order;      // batches Next has not reached yet
    std::deque<BatchPtr> to_parse;
    size_t text_ahead = 0;
    size_t cost_ahead = 0;
    size_t handed_out = 0;  // lines handed out: the order of the next one
    size_t parsers_waiting = 0;
    // Set under lock; a parse reads it without (Meter::CheckStop).
    std::atomic<bool> stopping{false};

    BatchPtr current;  // Next's batch, taken from in_order
    size_t next_index = 0;
    size_t ready_in_current = 0;
    size_t lines_read = 0;  // the reader's
    size_t line_number = 0;

    std::vector<std::thread> parsers;
    std::thread reader;
};
