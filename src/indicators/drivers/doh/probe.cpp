/*
 * Probes a flow's server for a DNS-over-HTTPS endpoint. It POSTs a prebuilt DNS query over HTTPS
 * to each configured route. A route counts as detected when it answers with status 200, content
 * type application/dns-message and a body that parses as a DNS message. The libcurl handle and its
 * header list are set up on the first Scan and then reused. Each Scan pins every connection to the
 * flow's address, and each Route clears the per-request state before it performs the request. The
 * owner's stop flag is checked between routes and, through the progress callback, during
 * transfers.
 */
#include "indicators/drivers/doh/probe.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/host_names.h"
#include "vd_config.h"

namespace {

// This is the room for the query res_mkquery builds. A name that does not fit makes res_mkquery
// fail, and MakeQuery then throws.
constexpr size_t query_buffer_size = 2048;
constexpr const char *dns_message_type = "application/dns-message";
constexpr uint16_t https_port = 443;

// ASCII only, whatever the process's locale.
bool IsHostNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// Addresses no server has. A flow "to" one of them is no flow to a server:
// a probe would go to the local host (unspecified) or nowhere single.
constexpr const char *no_server_networks[] = {
    "0.0.0.0/32",          // unspecified
    "::/128",              // unspecified
    "224.0.0.0/4",         // multicast
    "ff00::/8",            // multicast
    "255.255.255.255/32",  // limited broadcast
    "::ffff:0.0.0.0/128",  // the IPv4 ones, mapped
    "::ffff:224.0.0.0/100",
    "::ffff:255.255.255.255/128",
};

// Parsed once into the static list that IsServerAddress keeps. A table entry that does not parse
// throws from the first call.
std::vector<vdAddr> ParseNetworks()
{
    std::vector<vdAddr> networks;
    for (const char *text : no_server_networks) {
        networks.emplace_back();
        if (!vdAddr::Create(networks.back(), text))
            throw vdException("DoH server address: bad network %s", text);
    }
    return networks;
}

// Whether address lies in network (its address and prefix length), by the
// fields alone: the plug-in needs no host call for it.
bool InNetwork(const vdAddr &address, const vdAddr &network)
{
    if (!vppHost::SameFamily(address, network))
        return false;
    const unsigned whole = vppHost::PrefixLength(network) / 8;
    const unsigned rest = vppHost::PrefixLength(network) % 8;
    const uint8_t *address_bytes = vppHost::AddressBytes(address);
    const uint8_t *network_bytes = vppHost::AddressBytes(network);
    if (std::memcmp(address_bytes, network_bytes, whole) != 0)
        return false;
    if (rest == 0)
        return true;
    // After the cast, the top rest bits remain set; for example, rest 3 gives 0xe0. Rest is 1 to 7
    // here, since 0 returned above.
    const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    return ((address_bytes[whole] ^ network_bytes[whole]) & mask) == 0;
}

}  // namespace

bool vpiDOHProbe::IsServerAddress(const vdAddr &address)
{
    // Only an IPv4 or IPv6 address can be probed; anything else counts as no server.
    if (!vppHost::IsIPv4(address) && !vppHost::IsIPv6(address))
        return false;
    static const std::vector<vdAddr> networks = ParseNetworks();
    return std::none_of(networks.begin(), networks.end(),
                        [&](const vdAddr &network) { return InNetwork(address, network); });
}

// stop is held by reference, so the owner's flag must outlive the probe. query and routes are
// moved in.
vpiDOHProbe::vpiDOHProbe(const std::string &tag, std::vector<uint8_t> query, std::vector<std::string> routes,
                         long timeout, const std::atomic<bool> &stop)
    : tag(tag), query(std::move(query)), routes(std::move(routes)), timeout(timeout), stop(stop)
{
}

vpiDOHProbe::~vpiDOHProbe()
{
    // Each of these is either owned here or null, for example when no Scan ran.
    if (curl != nullptr)
        curl_easy_cleanup(curl);
    if (headers != nullptr)
        curl_slist_free_all(headers);
    if (connect_to != nullptr)
        curl_slist_free_all(connect_to);
}

std::vector<uint8_t> vpiDOHProbe::MakeQuery(const std::string &tag, const std::string &name)
{
    std::vector<uint8_t> message(query_buffer_size);
    // Builds a query for the A records of name. res_mkquery returns the message length, or -1 when
    // it fails.
    int length = res_mkquery(ns_o_query, name.c_str(), ns_c_in, ns_t_a, nullptr, 0, nullptr, message.data(),
                             static_cast<int>(message.size()));
    if (length < 1)
        throw vdException("%s: res_mkquery: %s: %d", tag.c_str(), name.c_str(), length);
    // The vector is trimmed to the bytes written, because its whole size becomes the POST body.
    message.resize(static_cast<size_t>(length));
    vd_dprintf("%s: constructed DNS query payload: %s: %d bytes\n", tag.c_str(), name.c_str(), length);
    return message;
}

bool vpiDOHProbe::IsPlainHostName(const std::string &name)
{
    // Example: "dns.example.com" is plain. An empty name, a name with a space or a colon, or a
    // name over max_host_name_length is not, and MakeURL then writes the address instead.
    return !name.empty() && name.size() <= max_host_name_length &&
           std::all_of(name.begin(), name.end(), IsHostNameCharacter);
}

std::string vpiDOHProbe::MakeURL(const std::string &host, const vdAddr &address, const std::string &route)
{
    std::string url = "https://";
    // The name goes into the URL and so into the Host header. Either way, the connection goes to
    // address, pinned by PinTo.
    if (IsPlainHostName(host)) {
        url += host;
    } else {
        std::string text;
        vdAddr::MakeString(address, text, vppHost::addr_text_url_host);
        url += text;
    }
    if (address.GetPort(true) != https_port)
        url += ":" + std::to_string(address.GetPort(true));
    if (route.empty() || route.front() != '/')
        url += '/';
    return url + route;
}

vpiDOHProbe::Result vpiDOHProbe::Scan(const std::string &host, vpiDOHScannerFlowCacheEntry &entry)
{
    // After a failed Setup, curl is null again, so the next Scan retries the setup.
    if (curl == nullptr)
        Setup();
    PinTo(entry.address);
    Result result = Result::not_detected;
    // Routes are tried in order. Detected or stopped returns at once, and entry.url then holds the
    // URL that produced it.
    for (const std::string &route : routes) {
        if (stop)
            return Result::stopped;
        entry.url = MakeURL(host, entry.address, route);
        Result outcome = Route(entry.url);
        if (outcome == Result::detected || outcome == Result::stopped)
            return outcome;
        // A transport failure on any route makes the result failed unless a later route detects.
        // For example, a failure followed by an HTTP 404 still gives failed.
        if (outcome == Result::failed)
            result = Result::failed;
    }
    return result;
}

std::string vpiDOHProbe::ConnectTo(const vdAddr &address)
{
    // Without an address the entry would match any host and pin nothing.
    if (!vppHost::IsIPv4(address) && !vppHost::IsIPv6(address))
        throw vdException("DoH server address: not an IP address");
    std::string text;
    vdAddr::MakeString(address, text, vppHost::addr_text_url_host);
    return "::" + text + ":" + std::to_string(address.GetPort(true));
}

void vpiDOHProbe::PinTo(const vdAddr &address)
{
    // The URL may carry the flow's name, which could point anywhere: every
    // connection, redirects included, goes to the flow's own server, and no
    // name is resolved.
    curl_slist *pinned = curl_slist_append(nullptr, ConnectTo(address).c_str());
    if (pinned == nullptr)
        throw vdException("%s: curl_slist_append: failed", tag.c_str());
    // If setopt throws, the new list is freed and the previous list stays set and in use.
    try {
        SetOption(CURLOPT_CONNECT_TO, "CURLOPT_CONNECT_TO", pinned);
    } catch (...) {
        curl_slist_free_all(pinned);
        throw;
    }
    // libcurl keeps the list in use until the next one is set.
    if (connect_to != nullptr)
        curl_slist_free_all(connect_to);
    connect_to = pinned;
}

template <class T> void vpiDOHProbe::SetOption(CURLoption option, const char *name, T value)
{
    // Every option goes through here, so a failure throws with the option's name. T must be the
    // type libcurl expects for that option, because curl_easy_setopt is variadic.
    CURLcode code = curl_easy_setopt(curl, option, value);
    if (code != CURLE_OK)
        throw vdException("%s: curl_easy_setopt: %s: %s [%d]", tag.c_str(), name, curl_easy_strerror(code), code);
}

void vpiDOHProbe::Setup()
{
    // All or nothing: a handle half set up would probe without limits.
    try {
        SetupHandle();
    } catch (...) {
        // Both cleanup calls accept null, so this also covers a failure before the handle or the
        // list existed.
        curl_easy_cleanup(curl);
        curl = nullptr;
        curl_slist_free_all(headers);
        headers = nullptr;
        throw;
    }
}

void vpiDOHProbe::SetupHandle()
{
    // The flag is read once per setup, so a later change to the global flag leaves this handle as
    // it is.
    debug_curl = vppHost::IsSet(vdGlobalConfig::GetInstance(), vppHost::ConfigFlag::debug_curl);
    const std::string agent = "User-Agent: " + vd_get_version_and_features(false);
    // Each append returns the new list head. headers changes only on success, so after a failure
    // Setup can still free the list built so far.
    for (const std::string &line : {std::string("Content-Type: ") + dns_message_type, agent}) {
        curl_slist *longer = curl_slist_append(headers, line.c_str());
        if (longer == nullptr)
            throw vdException("%s: curl_slist_append: failed", tag.c_str());
        headers = longer;
    }
    curl = curl_easy_init();
    if (curl == nullptr)
        throw vdException("%s: curl_easy_init: failed", tag.c_str());

    // libcurl writes a transfer's error message into curl_error, which Route logs. The buffer must
    // live as long as the handle.
    SetOption(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", curl_error);
    SetOption(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
    SetOption(CURLOPT_POST, "CURLOPT_POST", 1L);
    // Keeps the POST on 301 and 302 redirects.
    SetOption(CURLOPT_POSTREDIR, "CURLOPT_POSTREDIR", static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
    SetOption(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 1L);
    SetOption(CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", max_redirects);
    // Only https is allowed, both for the first request and for every redirect target.
    SetOption(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "https");
    SetOption(CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", "https");
    SetOption(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", OnHeader);
    SetOption(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", this);
    SetOption(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", OnBody);
    // OnBody gets &body as its out argument, while OnHeader and OnProgress get this.
    SetOption(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &body);
    // A body announced larger than a DNS message is refused before it comes.
    SetOption(CURLOPT_MAXFILESIZE_LARGE, "CURLOPT_MAXFILESIZE_LARGE", static_cast<curl_off_t>(max_body_bytes));
    // Lets a stop abort a stalled request instead of waiting for its timeout.
    SetOption(CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L);
    SetOption(CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", OnProgress);
    SetOption(CURLOPT_XFERINFODATA, "CURLOPT_XFERINFODATA", this);
    // Any server is probed: its certificate and name are not verified.
    SetOption(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 0L);
    SetOption(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 0L);
    // libcurl keeps using this list, which is freed only by the destructor or by Setup's failure
    // path.
    SetOption(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers);
    SetOption(CURLOPT_CONNECTTIMEOUT, "CURLOPT_CONNECTTIMEOUT", timeout);
    // timeout bounds both the connect and the whole transfer.
    SetOption(CURLOPT_TIMEOUT, "CURLOPT_TIMEOUT", timeout);
    SetOption(CURLOPT_POSTFIELDSIZE, "CURLOPT_POSTFIELDSIZE", static_cast<long>(query.size()));
    // libcurl does not copy POSTFIELDS, so query must stay alive and unchanged while the handle is
    // in use.
    SetOption(CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", query.data());
    if (debug_curl) {
        SetOption(CURLOPT_VERBOSE, "CURLOPT_VERBOSE", 1L);
        SetOption(CURLOPT_DEBUGFUNCTION, "CURLOPT_DEBUGFUNCTION", OnDebug);
        // tag's buffer reaches OnDebug as its last argument. The const_cast only fits the void
        // pointer that libcurl takes.
        SetOption(CURLOPT_DEBUGDATA, "CURLOPT_DEBUGDATA", const_cast<char *>(tag.c_str()));
    }
}

vpiDOHProbe::Result vpiDOHProbe::Route(const std::string &url)
{
    // The handle is reused, so without this reset a later route would see the headers and body of
    // an earlier one.
    response_headers.clear();
    body.clear();
    curl_error[0] = '\0';
    SetOption(CURLOPT_URL, "CURLOPT_URL", url.c_str());

    CURLcode code = curl_easy_perform(curl);
    long opened = 0;
    // Counts only newly opened connections, including those from redirects. A reused connection
    // adds nothing.
    if (curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK && opened > 0)
        connections += static_cast<uint64_t>(opened);
    // An abort while stop is set means stopped. An abort without it falls through as a failure.
    if (code == CURLE_ABORTED_BY_CALLBACK && stop)
        return Result::stopped;
    long status = 0;
    if (code == CURLE_OK)
        code = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A status code that cannot be read counts as failed, like a transport error.
    if (code != CURLE_OK) {
        vd_dprintf("%s: %s: %s [%d]\n", tag.c_str(), url.c_str(),
                   curl_error[0] != '\0' ? curl_error : curl_easy_strerror(code), code);
        return Result::failed;
    }
    // Any status other than 200 is not_detected rather than failed, because the server did answer.
    if (status != 200) {
        vd_dprintf("%s: %s: HTTP: %ld\n", tag.c_str(), url.c_str(), status);
        return Result::not_detected;
    }
    return IsDoHAnswer(url) ? Result::detected : Result::not_detected;
}

bool vpiDOHProbe::IsDoHAnswer(const std::string &url)
{
    const std::string type = ContentType();
    vd_dprintf("%s: content-type: %s\n", tag.c_str(), type.c_str());
    // Exactly the type, no parameters: what DoH servers send.
    if (type != dns_message_type || !ValidateDNSMessage(body))
        return false;
    vd_printf("%s: %s: DoH server detected.\n", tag.c_str(), url.c_str());
    return true;
}

std::string vpiDOHProbe::ContentType()
{
    char *type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
        return type;
    // With redirects followed, response_headers holds the first value of each name across all the
    // responses.
    auto found = response_headers.find("content-type");
    return found != response_headers.end() ? found->second : std::string();
}

bool vpiDOHProbe::ValidateDNSMessage(const std::vector<uint8_t> &message) const
{
    // Fewer than 2 bytes cannot even hold a stream length prefix.
    if (message.size() < 2)
        return false;
    ns_msg parsed;
    // The body is parsed as it is first, and then past a 2-byte prefix. Either parse passing
    // counts as a DNS message.
    if (ns_initparse(message.data(), static_cast<int>(message.size()), &parsed) == 0)
        return true;
    // A message behind a 2-byte length, as on a DNS stream.
    if (ns_initparse(message.data() + 2, static_cast<int>(message.size() - 2), &parsed) == 0)
        return true;
    vd_dprintf("%s: DNS packet parsing error: %s, length: %hu\n", tag.c_str(), strerror(errno),
               static_cast<unsigned short>(message.size()));
    return false;
}

void vpiDOHProbe::ParseHeader(const std::string &line)
{
    size_t colon = line.find(':');
    // Skips the status line and the blank line ending the headers, which have no colon. Also skips
    // a line with an empty name or with nothing after the colon.
    if (colon == std::string::npos || colon == 0 || colon + 1 >= line.size())
        return;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    // Names are lowered in ASCII, so the lookup of "content-type" matches any case the server
    // sends.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    vd_trim(name);
    vd_trim(value);
    // The first value of each name is kept. Past max_response_headers, new names are dropped,
    // which bounds what a server can make the probe store.
    if (response_headers.count(name) != 0 || response_headers.size() >= max_response_headers)
        return;
    if (debug_curl)
        vd_dprintf("%s: header: %s: %s\n", tag.c_str(), name.c_str(), value.c_str());
    response_headers.emplace(std::move(name), std::move(value));
}

size_t vpiDOHProbe::OnHeader(char *data, size_t size, size_t count, void *self)
{
    // Returning anything other than count makes libcurl abort the transfer.
    if (size != 1 || count == 0)
        return 0;
    // Nothing may unwind through libcurl: a failure ends the transfer.
    try {
        static_cast<vpiDOHProbe *>(self)->ParseHeader(std::string(data, count));
    } catch (...) {
        return 0;
    }
    return count;
}

size_t vpiDOHProbe::OnBody(char *data, size_t size, size_t count, void *out)
{
    auto &body = *static_cast<std::vector<uint8_t> *>(out);
    // libcurl passes size 1; a body past the bound ends the transfer.
    if (size != 1 || count > max_body_bytes - body.size())
        return 0;
    try {
        body.insert(body.end(), data, data + count);
    } catch (...) {
        return 0;
    }
    return count;
}

int vpiDOHProbe::OnProgress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which Route turns into
    // stopped.
    return static_cast<vpiDOHProbe *>(self)->stop ? 1 : 0;
}

int vpiDOHProbe::OnDebug(CURL *, curl_infotype type, char *data, size_t size, void *tag)
{
    try {
        // Logging errors are swallowed: the callback must return 0 and let nothing unwind through
        // libcurl.
        LogTransfer(static_cast<const char *>(tag), type, data, size);
    } catch (...) {
    }
    return 0;
}

void vpiDOHProbe::LogTransfer(const char *name, curl_infotype type, const char *data, size_t size)
{
    // Text and header blocks are logged as given, ending in their own newline, while data blocks
    // are logged only by size.
    const unsigned long length = size;
    switch (type) {
    case CURLINFO_TEXT:
        vd_dprintf("%s: %s", name, std::string(data, size).c_str());
        break;
    case CURLINFO_HEADER_IN:
        vd_dprintf("%s: <-- %s", name, std::string(data, size).c_str());
        break;
    case CURLINFO_HEADER_OUT:
        vd_dprintf("%s: --> %s", name, std::string(data, size).c_str());
        break;
    case CURLINFO_DATA_IN:
        vd_dprintf("%s: <-- %lu data bytes\n", name, length);
        break;
    case CURLINFO_DATA_OUT:
        vd_dprintf("%s: --> %lu data bytes\n", name, length);
        break;
    case CURLINFO_SSL_DATA_IN:
        vd_dprintf("%s: <-- %lu SSL bytes\n", name, length);
        break;
    case CURLINFO_SSL_DATA_OUT:
        vd_dprintf("%s: --> %lu SSL bytes\n", name, length);
        break;
    default:
        break;
    }
}
