/*
 * Reads the events input ahead on one reader thread and parses it on several parser threads, and
 * hands the requests to the caller strictly in line order. The reader groups lines into batches
 * and queues each batch twice: once in read order for Next, and once for the parsers, which may
 * take later batches at the same time. Parsers publish how many lines of a batch are done. Next
 * waits for that count line by line. Two totals under one lock bound what is held ahead: the
 * reader waits on text_ahead, parsers wait on cost_ahead, and Release gives both back as each line
 * is handed out.
 */
#include "request_stream.h"

#include <algorithm>
#include <cstddef>

RequestStream::RequestStream(LineSource &source) : source(source)
{
    unsigned cores = std::thread::hardware_concurrency();
    // For example, 8 cores give 6 parsers, 4 give 2, 2 or fewer give 1, and 16 give 14, clamped to
    // max_parsers (6).
    unsigned count = std::clamp(cores > 2 ? cores - 2 : 1u, 1u, max_parsers);
    try {
        for (unsigned index = 0; index < count; index++)
            parsers.emplace_back([this] { Parse(); });
        reader = std::thread([this] { ReadAhead(); });
    } catch (...) {
        // Threads already started must be stopped and joined before rethrowing, since destroying a
        // joinable std::thread terminates the process.
        Stop();
        throw;
    }
}

RequestStream::~RequestStream()
{
    Stop();
}

void RequestStream::Interrupt()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // Set under the lock so that no waiter can check its predicate and then miss the
        // notifications below.
        stopping = true;
    }
    text_room.notify_all();
    cost_room.notify_all();
    work.notify_all();
    finished.notify_all();
    source.Interrupt();
}

void RequestStream::Stop()
{
    Interrupt();
    // Not joinable when the constructor failed while starting the parsers.
    if (reader.joinable())
        reader.join();
    for (auto &parser : parsers)
        parser.join();
    parsers.clear();
}

// ---- The reading thread ----------------------------------------------------

void RequestStream::ReadAhead()
{
    auto batch = std::make_shared<Batch>();
    try {
        ReadLines(batch);
    } catch (...) {
        // Handed out after the lines before it, as the error of its line.
        batch->end_error = std::current_exception();
        // The error travels on a last batch, possibly empty, so TakeLine rethrows it only after
        // every earlier line.
        batch->end_line = source.LineNumber();
    }
    batch->last = true;
    try {
        Submit(batch);
    } catch (...) {
        // Only a failing lock: nothing is left to hand the error to.
    }
}

void RequestStream::ReadLines(BatchPtr &batch)
{
    std::string text;
    for (;;) {
        bool full = batch->lines.size() == batch_lines || batch->text_bytes >= batch_text;
        // A non-empty batch goes when it is full, or when the source has no whole line buffered,
        // so a slowly fed line is not held waiting for more.
        if (!batch->lines.empty() && (full || !source.LineBuffered())) {
            if (!Submit(batch))
                return;
            batch = std::make_shared<Batch>();
        }
        if (!source.Next(text))
            return;
        // A long line is read in pieces into storage that doubles as it
        // grows: what is read ahead holds no more than the text.
        if (text.capacity() - text.size() > text.size() / 8)
            text.shrink_to_fit();
        // Capacity plus one byte for the terminating null.
        size_t text_bytes = AllocatedBytes(text.capacity() + 1);
        batch->text_bytes += text_bytes;
        // order counts from 0 across all batches; Publish compares it with handed_out.
        batch->lines.push_back(Line{lines_read++, source.LineNumber(), std::move(text), text_bytes, std::nullopt, nullptr, 0});
    }
}

bool RequestStream::Submit(const BatchPtr &batch)
{
    {
        std::unique_lock<std::mutex> guard(lock);
        text_room.wait(guard, [&] {
            // text_ahead == 0 lets a batch over the bound through alone, e.g. a 20 MiB line once
            // everything before it is parsed.
            return stopping || text_ahead == 0 || text_ahead + batch->text_bytes <= max_text_ahead;
        });
        if (stopping)
            return false;
        text_ahead += batch->text_bytes;
        in_order.push_back(batch);
        to_parse.push_back(batch);
    }
    work.notify_one();
    finished.notify_one();
    return true;
}

// ---- The parsing threads ---------------------------------------------------

// A parser's charges for the lines of one batch, added to the shared cost a
// step at a time.
class RequestStream::Meter : public BuildMeter
{
public:
    Meter(RequestStream &stream, Batch &batch) : stream(stream), batch(batch) {}

    void Charge(size_t bytes) override
    {
        // unpublished is signed because refunds can outweigh charges; Publish adds it to
        // cost_ahead as a delta. Charging past charge_step (256 KiB) publishes and may wait for
        // room.
        line->cost += bytes;
        unpublished += static_cast<ptrdiff_t>(bytes);
        if (unpublished >= static_cast<ptrdiff_t>(charge_step))
            stream.Publish(*this, true);
    }
    // What is let go is made known soon, for the parsers that wait for room.
    void Refund(size_t bytes) override
    {
        line->cost -= bytes;
        unpublished -= static_cast<ptrdiff_t>(bytes);
        if (unpublished <= -static_cast<ptrdiff_t>(charge_step))
            stream.Publish(*this, false);
    }
    // A stop cuts a parse short, whatever its line: one that builds little
    // would otherwise run to its end.
    void CheckStop() override
    {
        // Read without the lock; the parse only needs to see it eventually.
        if (stream.stopping.load(std::memory_order_relaxed))
            throw Stopping();
    }

    RequestStream &stream;
    Batch &batch;
    Line *line = nullptr;
    ptrdiff_t unpublished = 0;
    size_t lines_parsed = 0;
    size_t text_freed = 0;
};

void RequestStream::Parse()
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        work.wait(guard, [this] { return stopping || !to_parse.empty(); });
        if (stopping)
            return;
        BatchPtr batch = to_parse.front();
        to_parse.pop_front();
        // Parsing runs unlocked so the parsers and the reader work at the same time.
        guard.unlock();
        ParseBatch(*batch);
        guard.lock();
    }
}

// Stops at the first bad line: nothing after it is handed out.
void RequestStream::ParseBatch(Batch &batch)
{
    Meter meter(*this, batch);
    try {
        for (Line &line : batch.lines) {
            meter.line = &line;
            try {
                line.request = ReadSelfContainedRequest(line.text, meter);
            } catch (const Stopping &) {
                throw;
            } catch (...) {
                // The bad line counts as parsed so Next reaches it and rethrows its error; ready
                // never covers the lines after it.
                line.error = std::current_exception();
                meter.lines_parsed++;
                break;
            }
            if (line.request) {
                // The text is no longer needed once a request is built, so it leaves text_ahead. A
                // line with no request keeps its text for Next.
                std::string().swap(line.text);
                meter.text_freed += line.text_bytes;
                line.text_bytes = 0;
            }
            meter.lines_parsed++;
        }
    } catch (const Stopping &) {
        // Nothing is published: the stream is ending, and Interrupt has already woken every wait.
        return;
    }
    Publish(meter, false);
}

void RequestStream::Publish(Meter &meter, bool room_needed)
{
    std::unique_lock<std::mutex> guard(lock);
    cost_ahead = static_cast<size_t>(static_cast<ptrdiff_t>(cost_ahead) + meter.unpublished);
    bool cost_fell = meter.unpublished < 0;
    meter.unpublished = 0;
    text_ahead -= meter.text_freed;
    bool text_fell = meter.text_freed > 0;
    meter.text_freed = 0;
    // lines_parsed counts only finished lines, so a publish in the middle of a line never exposes
    // that line to Next.
    meter.batch.ready = meter.lines_parsed;
    finished.notify_one();
    if (text_fell)
        text_room.notify_one();
    if (cost_fell && parsers_waiting)
        cost_room.notify_all();
    if (!room_needed)
        return;
    parsers_waiting++;
    cost_room.wait(guard, [&] {
        // The line next to be handed out always goes on; otherwise cost could only fall through
        // hand-outs that never come.
        return stopping || cost_ahead <= max_cost_ahead || meter.line->order == handed_out;
    });
    parsers_waiting--;
    if (stopping)
        throw Stopping();
}

// ---- Handing out, on the caller's thread ------------------------------------

bool RequestStream::Next(ReplayRequest &request)
{
    Line *line = nullptr;
    if (!TakeLine(line))
        return false;
    line_number = line->number;
    try {
        if (line->error)
            std::rethrow_exception(line->error);
        // A line left unparsed is read here, on the caller's thread, from its kept text.
        request = line->request ? std::move(*line->request) : ReadRequest(line->text);
    } catch (...) {
        // Released on failure too, so its text and cost are given back to the bounds.
        Release(*line);
        throw;
    }
    Release(*line);
    return true;
}

bool RequestStream::TakeLine(Line *&line)
{
    if (stopping)
        return false;
    // Loops over empty batches; the last batch may hold no lines.
    while (!current || next_index == current->lines.size()) {
        if (current && current->last) {
            if (current->end_error) {
                line_number = current->end_line;
                std::rethrow_exception(current->end_error);
            }
            return false;
        }
        current.reset();
        std::unique_lock<std::mutex> guard(lock);
        finished.wait(guard, [this] { return stopping || !in_order.empty(); });
        if (stopping)
            return false;
        current = in_order.front();
        in_order.pop_front();
        next_index = 0;
        ready_in_current = 0;
    }
    // ready_in_current caches ready so the lock is taken only when the cached count runs out.
    if (next_index == ready_in_current) {
        std::unique_lock<std::mutex> guard(lock);
        finished.wait(guard, [this] { return stopping || current->ready > next_index; });
        if (stopping)
            return false;
        ready_in_current = current->ready;
    }
    // The pointer stays valid while current holds the batch; its lines no longer change in size
    // after Submit.
    line = &current->lines[next_index++];
    return true;
}

void RequestStream::Release(Line &line)
{
    line.request.reset();
    std::string().swap(line.text);
    bool notify_parsers = false, text_fell = line.text_bytes > 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        cost_ahead -= line.cost;
        text_ahead -= line.text_bytes;
        handed_out++;
        notify_parsers = parsers_waiting > 0;
    }
    line.cost = line.text_bytes = 0;
    if (notify_parsers)
        cost_room.notify_all();
    if (text_fell)
        text_room.notify_one();
}
