/*
 * Reads the driver's settings, then passes servers from the worker thread to one prober thread
 * through a locked queue. ProcessFlow keeps TLS flows whose server address can be probed and that
 * neither list holds yet, and Enqueue adds at most one request per server digest. The prober
 * thread loops in Entry and RunBatch: it takes the whole queue at once and probes each server. A
 * detected server goes to the positive list and is reported as intel; any other verdict goes to
 * the negative list. A digest stays in pending_servers from Enqueue until Unpend runs after its
 * probe, so a server is never queued twice at the same time.
 */
#include "indicators/drivers/doh/prober.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/host_names.h"
#include "common/json_reader.h"
#include "common/thread_toolkit.h"
#include "vd_config.h"

namespace {

// The names handed to the lists' Load and Save.
constexpr const char *positive_name = "doh-positive";
constexpr const char *negative_name = "doh-negative";

using Settings = vpiDOHScanner::Settings;

// The driver's own keys; the readers below take their names from here.
namespace keys {
constexpr const char *query = "query";
constexpr const char *routes = "routes";
constexpr const char *timeout = "timeout";
constexpr const char *cache_size_positive = "cache_size_positive";
constexpr const char *cache_size_negative = "cache_size_negative";
constexpr const char *max_queue = "max_queue";
constexpr const char *cache_path_positive = "cache_path_positive";
constexpr const char *cache_path_negative = "cache_path_negative";
}  // namespace keys

// All eight driver keys; Settings::config_keys points here.
constexpr const char *prober_keys[] = {
    keys::query,
    keys::routes,
    keys::timeout,
    keys::cache_size_positive,
    keys::cache_size_negative,
    keys::max_queue,
    keys::cache_path_positive,
    keys::cache_path_negative,
};

// An integer of either sign, taken modulo 2^32.
std::optional<uint32_t> Wrapped32(const json &value)
{
    // Unsigned is tested first so that a value above INT64_MAX is read as uint64. For example, -1
    // becomes 4294967295 and 2^32+5 becomes 5; a float or any non-number gives nullopt.
    if (value.is_number_unsigned())
        return static_cast<uint32_t>(value.get<uint64_t>());
    if (value.is_number_integer())
        return static_cast<uint32_t>(static_cast<uint64_t>(value.get<int64_t>()));
    return std::nullopt;
}

// An absent or non-integer key keeps the default. A negative or very large value wraps instead of
// being refused, so -1 gives a size of 4294967295.
void ReadSize(const json &conf, const char *key, uint32_t &out)
{
    const json *value = vppJson::FindMember(conf, key);
    if (value == nullptr)
        return;
    if (auto number = Wrapped32(*value))
        out = *number;
}

// Out of range, a probe could run without a limit (libcurl refuses a larger
// timeout, and a refused option means none): brought into range, and said.
void ReadTimeout(const std::string &tag, const json &conf, long &out)
{
    const json *value = vppJson::FindMember(conf, keys::timeout);
    if (value == nullptr || !value->is_number_integer())
        return;
    // The sign is read through whichever type holds the value. Zero or a negative value falls back
    // to the default of 5 seconds.
    const bool positive = value->is_number_unsigned() ? value->get<uint64_t>() > 0 : value->get<int64_t>() > 0;
    if (!positive) {
        out = Settings().timeout;
        vd_printf("%s: timeout %s is not a positive number of seconds: using %ld\n", tag.c_str(), value->dump().c_str(),
                  out);
        return;
    }
    // Positive, so read exactly as unsigned.
    const uint64_t seconds = value->get<uint64_t>();
    // For example, 3000000 is over 2147483, so the limit is used and a line is printed. A float or
    // a string was already left at its current value, with no line.
    if (seconds > static_cast<uint64_t>(vpiDOHProbe::max_timeout)) {
        out = vpiDOHProbe::max_timeout;
        vd_printf("%s: timeout %s is over %ld seconds: using %ld\n", tag.c_str(), value->dump().c_str(), out, out);
        return;
    }
    out = static_cast<long>(seconds);
}

// Zero, anything above 4294967295, or a value the lenient reader cannot take keeps the default.
void ReadMaxQueue(const json &conf, uint32_t &out)
{
    const json *value = vppJson::FindMember(conf, keys::max_queue);
    if (value == nullptr)
        return;
    auto number = vppJson::Lenient::Unsigned64(*value);
    if (number && *number >= 1 && *number <= std::numeric_limits<uint32_t>::max())
        out = static_cast<uint32_t>(*number);
}

// A route becomes part of a URL and of a list file's row: nothing that
// could end the URL or the row.
void CheckRoute(const std::string &tag, const std::string &route, size_t index)
{
    // The limit comes from the list module, so any route accepted here also fits a list file's
    // row.
    if (route.size() > vppDohLists::max_route_length) {
        throw vdException("%s: routes: element %zu is longer than %zu bytes", tag.c_str(), index,
                          vppDohLists::max_route_length);
    }
    // Bytes 0x00 to 0x20 (control characters and space) and 0x7f are refused; bytes from 0x80 up
    // are allowed.
    auto bad = [](char c) {
        unsigned char byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    };
    if (std::any_of(route.begin(), route.end(), bad))
        throw vdException("%s: routes: element %zu holds a space or a control character", tag.c_str(), index);
}

// A single string is one route and an array must hold only strings. Any other type keeps the
// default without a message.
void ReadRoutes(const std::string &tag, const json &conf, std::vector<std::string> &out)
{
    const json *value = vppJson::FindMember(conf, keys::routes);
    if (value == nullptr)
        return;
    std::vector<std::string> routes;
    if (value->is_string()) {
        routes.push_back(value->get<std::string>());
    } else if (value->is_array()) {
        for (size_t i = 0; i < value->size(); i++) {
            if (!(*value)[i].is_string())
                throw vdException("%s: routes: element %zu is not a string", tag.c_str(), i);
            routes.push_back((*value)[i].get<std::string>());
        }
    } else {
        return;
    }
    // Every route is checked before out is replaced, so a throw leaves the default in place.
    for (size_t i = 0; i < routes.size(); i++)
        CheckRoute(tag, routes[i], i);
    // An empty array keeps the default {"dns-query"} rather than leaving no route to probe.
    if (!routes.empty())
        out = std::move(routes);
}

void ReadPath(const json &conf, const char *key, std::string &out)
{
    const json *value = vppJson::FindMember(conf, key);
    if (value != nullptr && value->is_string())
        out = value->get<std::string>();
    // Expansion also runs on the default, so "${path_state_persistent}" is replaced even when the
    // key is absent.
    out = vd_expand_variables(out, vdGlobalConfig::GetInstance().variables);
}

}  // namespace

constinit const vppJson::KeyNames Settings::config_keys = prober_keys;

// A non-string query keeps "example.com". Routes are read first, so a bad route throws before any
// other key is read.
Settings Settings::Read(const std::string &tag, const json &conf)
{
    Settings settings;
    const json *query = vppJson::FindMember(conf, keys::query);
    if (query != nullptr && query->is_string())
        settings.query = query->get<std::string>();
    ReadRoutes(tag, conf, settings.routes);
    ReadTimeout(tag, conf, settings.timeout);
    ReadSize(conf, keys::cache_size_positive, settings.cache_size_positive);
    ReadSize(conf, keys::cache_size_negative, settings.cache_size_negative);
    ReadMaxQueue(conf, settings.max_queue);
    ReadPath(conf, keys::cache_path_positive, settings.cache_path_positive);
    ReadPath(conf, keys::cache_path_negative, settings.cache_path_negative);
    return settings;
}

// settings is declared before query, and query before probe, so each initializer can use the one
// before it. probe holds a reference to terminate, which is declared before probe. MakeQuery
// throws for a name it cannot encode, and construction then fails.
vpiDOHScanner::vpiDOHScanner(std::shared_ptr<vppEventQueue::Queue> queue, const std::string &tag, unsigned priority,
                             const json &conf, const json &defaults)
    : vppIndicator::Base(std::move(queue), vppIndicator::Driver::doh_scanner, tag, priority, conf, defaults, {}),
      settings(Settings::Read(tag, conf)), query(vpiDOHProbe::MakeQuery(tag, settings.query)),
      probe(tag, query, settings.routes, settings.timeout, terminate)
{
}

// terminate is set under pending_lock so the prober thread cannot test its wait predicate, miss
// the change and then sleep. Saving happens after the join so that no probe writes to a list
// during the save. A list is null if Create stopped before making it.
vpiDOHScanner::~vpiDOHScanner()
{
    {
        std::lock_guard<std::mutex> guard(pending_lock);
        terminate = true;
    }
    pending_cond.notify_all();
    if (prober_thread.joinable())
        prober_thread.join();
    if (positive)
        positive->Save(positive_name);
    if (negative)
        negative->Save(negative_name);
}

// Both lists exist and are loaded before the thread starts, because Handle uses them without a
// null check. The thread gets a raw pointer; the destructor joins the thread before any member is
// destroyed.
std::shared_ptr<vpiDOHScanner> vpiDOHScanner::Create(const std::shared_ptr<vppEventQueue::Queue> &queue,
                                                     const std::string &tag, unsigned ordinal, const json &conf,
                                                     const json &defaults)
{
    unsigned priority = LoadPriority(tag, conf, ordinal);
    auto scanner = std::make_shared<vpiDOHScanner>(queue, tag, priority, conf, defaults);
    const Settings &settings = scanner->settings;
    scanner->positive =
        std::make_unique<vpiDOHScannerFlowCache>(settings.cache_size_positive, settings.cache_path_positive);
    scanner->positive->Load(positive_name);
    scanner->negative =
        std::make_unique<vpiDOHScannerDigestCache>(settings.cache_size_negative, settings.cache_path_negative);
    scanner->negative->Load(negative_name);
    scanner->prober_thread = std::thread([raw = scanner.get()] { raw->Entry(); });
    return scanner;
}

void vpiDOHScanner::ProcessFlow(std::shared_ptr<vppEventQueue::Event> &ev)
{
    // A server name that is not plain leaves host empty, and the probe then uses the address in
    // URLs.
    if (!ev || !ev->flow)
        return;
    Request request;
    vdDigest flow_digest = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(ev->flow->lock);
        flow_digest = ev->flow->digest;
        // TLS alone: a QUIC server cannot answer an HTTPS probe over TCP.
        if (ev->flow->GetMasterProtocol() != vppHost::protocol_tls)
            return;
        // A name that is no plain host name is never kept: it could bend
        // the URL or a list file's rows.
        if (vpiDOHProbe::IsPlainHostName(ev->flow->host_server_name))
            request.host = ev->flow->host_server_name;
    }
    request.entry = vpiDOHScannerFlowCacheEntry(ev->flow);
    // Nothing to pin the probe to: it would go wherever the name leads, or
    // to the local host for an unspecified address.
    if (!vpiDOHProbe::IsServerAddress(request.entry.address)) {
        // Only used to choose the wording of the debug line.
        const bool has_ip = vppHost::IsIPv4(request.entry.address) || vppHost::IsIPv6(request.entry.address);
        vd_dprintf("%s: %s: %s: not probed\n", tag.c_str(), vd_xxh64_to_string(flow_digest).c_str(),
                   has_ip ? "server at an address no server has" : "server without an IP address");
        return;
    }
    // Checked here on the worker and again in Handle, because a list can change while a request
    // waits.
    if (IsListed(request.entry.digest)) {
        stats.cache_hit.Add();
        return;
    }
    request.flow = ev->flow;
    Enqueue(std::move(request), ev);
}

// The positive list is checked first, and the negative one only when that misses; the found values
// are not used.
bool vpiDOHScanner::IsListed(vdDigest digest)
{
    vpiDOHScannerFlowCacheEntry found;
    bool negative_found = false;
    return (positive && positive->CacheLookup(digest, found)) ||
           (negative && negative->CacheLookup(digest, negative_found));
}

// A server that is already pending is skipped without counting as dropped. max_queue is compared
// with pending_servers, which also counts servers in the batch being probed. With 1000, a new
// server is dropped while 1000 are waiting or being probed.
void vpiDOHScanner::Enqueue(Request &&request, std::shared_ptr<vppEventQueue::Event> &ev)
{
    const vdDigest digest = request.entry.digest;
    {
        std::lock_guard<std::mutex> guard(pending_lock);
        if (pending_servers.count(digest) != 0)
            return;
        if (pending_servers.size() >= settings.max_queue) {
            dropped++;
            return;
        }
        request.event = ev;
        pending.push_back(std::move(request));
        // If the insert throws, the request is taken back out so that pending and pending_servers
        // still agree.
        try {
            pending_servers.insert(digest);
        } catch (...) {
            pending.pop_back();
            throw;
        }
        // A waiting probe must not keep the flow alive; the request's
        // weak reference finds it again if it still exists.
        ev->flow.reset();
    }
    // Notified after the lock is released, so the woken thread does not block on it at once.
    pending_cond.notify_one();
}

size_t vpiDOHScanner::PendingServers() const
{
    std::lock_guard<std::mutex> guard(pending_lock);
    return pending_servers.size();
}

// Guard logs an exception from a batch and the loop carries on until terminate is set.
void vpiDOHScanner::Entry()
{
    while (!terminate) {
        vppThread::Guard([this] { RunBatch(); },
                         [this](const char *what) { vd_printf("%s: prober: %s\n", tag.c_str(), what); });
    }
    vd_dprintf("%s: Exit.\n", tag.c_str());
}

// Swapping out the whole queue keeps the lock held only briefly, so the worker can keep queuing
// while probes run.
void vpiDOHScanner::RunBatch()
{
    std::deque<Request> batch;
    {
        std::unique_lock<std::mutex> guard(pending_lock);
        pending_cond.wait(guard, [this] { return terminate || !pending.empty(); });
        if (terminate)
            return;
        batch.swap(pending);
    }
    // Drops counted while the thread waited are reported before the slow probes begin.
    LogDropped();
    for (Request &request : batch) {
        // Requests left at a stop are dropped; their servers stay unjudged.
        if (terminate)
            return;
        HandleSafely(request);
    }
}

// Guard catches any exception, so Unpend always runs; otherwise the digest would stay pending and
// the server could never be queued again.
void vpiDOHScanner::HandleSafely(Request &request)
{
    const vdDigest digest = request.entry.digest;
    bool judged = false;
    vppThread::Guard([&] { judged = Handle(request); },
                     [&](const char *what) {
                         vd_printf("%s: %s: probe failed, server left unjudged: %s\n", tag.c_str(),
                                   ServerText(request).c_str(), what);
                     });
    // Reported before the server leaves the pending set, so that an empty
    // set means the report for its probe is written.
    if (judged)
        vppThread::Guard([this] { LogDropped(); }, [](const char *) {});
    Unpend(digest);
}

// Returns true only for a verdict. stopped lists nothing and returns false.
bool vpiDOHScanner::Handle(Request &request)
{
    const vdDigest digest = request.entry.digest;
    // Listed since the worker queued it (another flow, or a list loaded).
    if (IsListed(digest))
        return false;
    switch (probe.Scan(request.host, request.entry)) {
    case vpiDOHProbe::Result::stopped:
        return false;
    // Listed before the report, so a report that fails still leaves the server listed.
    case vpiDOHProbe::Result::detected:
        positive->CacheInsert(digest, request.entry, false);
        // The verdict stands whatever happens to its report.
        vppThread::Guard([&] { ReportDetection(request); },
                         [&](const char *what) {
                             vd_printf("%s: %s: DoH server listed, but its detection could not be reported: %s\n",
                                       tag.c_str(), ServerText(request).c_str(), what);
                         });
        return true;
    // Both not_detected and failed put the server on the negative list.
    default:
        negative->CacheInsert(digest, true, false);
        return true;
    }
}

// Gives the event back the flow that Enqueue cleared, if the flow still exists.
void vpiDOHScanner::ReportDetection(Request &request)
{
    std::shared_ptr<vppEventQueue::Event> &event = request.event;
    event->flow = request.flow.lock();
    // The flow expired while its server was probed: listed, but no intel.
    if (!event->flow)
        return;
    // A flow that cannot be printed still gets its intel.
    vppThread::Guard(
        [&] {
            // Below verbosity 3 the flow is not printed, but intel is still written.
            if (vdGlobalConfig::GetInstance().verbosity < 3)
                return;
            std::lock_guard<std::recursive_mutex> guard(event->flow->lock);
            event->flow->Print(4, tag);
        },
        [&](const char *what) {
            vd_printf("%s: %s: detected flow not printed: %s\n", tag.c_str(), ServerText(request).c_str(), what);
        });
    auto entry = std::make_shared<vppIntel::Entry>();
    // The last URL Scan tried, which for a detection is the route that answered.
    entry->attrs["url"] = request.entry.url;
    event->Write().entries.push_back(std::move(entry));
    vppIndicator::Base::ProcessFlow(event);
}

std::string vpiDOHScanner::ServerText(const Request &request)
{
    std::string server;
    vdAddr::MakeString(request.entry.address, server, vppHost::addr_text_with_port);
    return server;
}

void vpiDOHScanner::Unpend(vdDigest digest)
{
    std::lock_guard<std::mutex> guard(pending_lock);
    pending_servers.erase(digest);
}

// Called only on the prober thread, which owns last_drop_report; dropped is atomic because the
// worker increments it. At most one line is printed per 60 seconds. Drops at t=30 after a report
// at t=0 wait for a call at t>=60. A check that finds no drops does not restart the interval.
void vpiDOHScanner::LogDropped()
{
    const time_t now = vd_time_monotonic();
    if (last_drop_report && now - *last_drop_report < drop_report_interval)
        return;
    const uint64_t count = dropped.exchange(0);
    if (count == 0)
        return;
    last_drop_report = now;
    vd_printf("%s: queue full (%u servers): %zu flow(s) not queued.\n", tag.c_str(), settings.max_queue,
              static_cast<size_t>(count));
}
