// Loading the configuration file: sink targets, data feeds and indicators,
// and which failures keep the set-up in force and which drop it.
#include <algorithm>

#include "common/json_reader.h"
#include "core/plugin.h"
#include "feeds/feed_registry.h"
#include "indicators/driver_registry.h"

namespace {

constexpr unsigned first_default_priority = 65536;
// Far above any real configuration; a bound so that a runaway file cannot
// exhaust memory.
constexpr size_t max_config_file_size = 16 * 1024 * 1024;

// Unqualified, as every reader in this file calls them.
using vppJson::FindMember;
using vppJson::IsDisabled;

// The keys the loader reads; the readers below take their names from here.
namespace keys {
constexpr const char *indicator_defaults = "indicator_defaults";
constexpr const char *data_feeds = "data_feeds";
constexpr const char *indicators = "indicators";
constexpr const char *indicator_driver = "indicator_driver";
}  // namespace keys

// Of the top level, and of an indicator's object beside the base's and its
// driver's own.
constexpr const char *top_level_keys[] = {keys::indicator_defaults, keys::data_feeds, keys::indicators};
constexpr const char *indicator_keys[] = {vppJson::enabled_key, keys::indicator_driver, keys::data_feeds};

bool IsEmptyValue(const json &value)
{
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

// Reads and parses the whole file, comments allowed; false after the error
// line.
bool ReadConfigFile(const std::string &tag, const std::string &path, json &config)
{
    try {
        config = vppJson::ParseFile(path, max_config_file_size);
    } catch (const vppJson::DocumentError &e) {
        vd_printf("%s: error loading configuration: %s: %s\n", tag.c_str(), path.c_str(), e.Problem().c_str());
        return false;
    } catch (const std::exception &e) {
        vd_printf("%s: error loading configuration: %s: %s\n", tag.c_str(), path.c_str(), e.what());
        return false;
    }
    return true;
}

// The top level's keys and those of "indicator_defaults", named by the
// file's path as the loader's own messages are.
void ReportUnknownTopLevelKeys(const std::string &path, const json &config)
{
    vppJson::ReportUnknownKeys(path, config, {top_level_keys, vppSink::config_keys});
    const json *defaults = FindMember(config, keys::indicator_defaults);
    if (defaults != nullptr) {
        vppJson::ReportUnknownKeys(path, *defaults, {vppIndicator::Base::default_keys, vppSink::default_keys},
                                   std::string(keys::indicator_defaults) + ".");
    }
}

// The keys an indicator's object may hold: the loader's, the base's, and
// its driver's own, or every driver's while its driver is not known.
std::vector<vppJson::KeyNames> IndicatorKeys(const vppIndicator::DriverRow *row)
{
    std::vector<vppJson::KeyNames> known = {indicator_keys, vppIndicator::Base::config_keys};
    if (row != nullptr) {
        known.push_back(row->own_keys);
    } else {
        for (vppJson::KeyNames own : vppIndicator::EveryDriversOwnKeys())
            known.push_back(own);
    }
    return known;
}

// Names the indicator's keys that none of those takes. misplaced is a
// criteria key given beside "criteria", which its own failure names.
void ReportUnknownIndicatorKeys(const std::string &key, const json &conf, const vppIndicator::DriverRow *row,
                               const char *misplaced = nullptr)
{
    std::vector<vppJson::KeyNames> known = IndicatorKeys(row);
    const char *const misplaced_names[] = {misplaced};
    if (misplaced != nullptr)
        known.push_back(misplaced_names);
    vppJson::ReportUnknownKeys(key, conf, known);
}

bool HasTargets(const vppIndicator::Base &indicator)
{
    return !indicator.proc_targets.empty() || !indicator.sink_targets.empty();
}

// Says where the intel of each indicator without targets goes. Targets are
// pooled per flow: such an indicator's entries leave with those of any
// indicator with targets that finds the same flow in the same batch, and go
// nowhere only when no indicator has targets.
template <class Indicators> void ReportIndicatorsWithoutTargets(const Indicators &indicators)
{
    const bool any_targets =
        std::any_of(indicators.begin(), indicators.end(), [](const auto &entry) { return HasTargets(*entry.second); });
    for (const auto &[key, indicator] : indicators) {
        if (HasTargets(*indicator))
            continue;
        if (any_targets)
            vd_printf("%s: no proc_targets or sink_targets: its intel leaves only with flows that an indicator with "
                      "targets also finds\n",
                      key.c_str());
        else
            vd_printf("%s: no proc_targets or sink_targets: its intel goes nowhere\n", key.c_str());
    }
}

}  // namespace

void vppPlugin::Reload()
{
    SaveEventId();
    vd_dprintf("%s: Loading configuration: %s\n", tag.c_str(), conf_filename.c_str());

    // A file that cannot be read or parsed leaves everything in force.
    json config;
    if (!ReadConfigFile(tag, conf_filename, config))
        return;

    try {
        LoadConfig(config);
        vd_printf("%s: intel ready to process: %zu indicator(s)\n", tag.c_str(), indicators.size());
        return;
    } catch (const std::exception &e) {
        vd_printf("%s: invalid configuration: %s\n", tag.c_str(), e.what());
    } catch (...) {
        vd_printf("%s: invalid configuration: %s: unknown exception\n", tag.c_str(), conf_filename.c_str());
    }
    // An invalid configuration drops everything but the sink targets.
    ClearIndicators();
    data_feeds.clear();
    vd_printf("%s: indicators disabled until the next reload.\n", tag.c_str());
}

void vppPlugin::LoadConfig(const json &config)
{
    // Named before anything is read: a misspelt "indicators" otherwise
    // shows only as "no indicators defined".
    ReportUnknownTopLevelKeys(conf_filename, config);
    const json *configured_defaults = FindMember(config, keys::indicator_defaults);
    const json defaults = configured_defaults != nullptr ? *configured_defaults : json();

    vppSink::LoadConfig(sinks, config, defaults);

    // Without feeds of its own, a document keeps those of the previous load.
    const json *feeds = FindMember(config, keys::data_feeds);
    if (feeds != nullptr && !IsEmptyValue(*feeds))
        LoadDataFeeds(*feeds);

    const json *configured = FindMember(config, keys::indicators);
    if (configured == nullptr || IsEmptyValue(*configured))
        throw vdException("%s: no indicators defined", conf_filename.c_str());
    if (!configured->is_object())
        throw vdException("%s: indicators entry must be an object.", conf_filename.c_str());

    ClearIndicators();

    unsigned ordinal = first_default_priority;
    for (const auto &[key, value] : configured->items()) {
        // An empty tag would name the indicator's intel with nothing.
        if (key.empty())
            throw vdException("%s: indicator tags must not be empty.", conf_filename.c_str());
        if (IsDisabled(value)) {
            vd_dprintf("%s: indicator disabled: %s\n", tag.c_str(), key.c_str());
            continue;
        }
        indicators_by_tag.emplace(key, CreateIndicator(key, value, defaults, ordinal++));
    }
    ReportIndicatorsWithoutTargets(indicators_by_tag);

    // Stable, so that indicators of equal priority run in tag order.
    IndicatorList list(indicators_by_tag.begin(), indicators_by_tag.end());
    std::stable_sort(list.begin(), list.end(),
                     [](const auto &a, const auto &b) { return a.second->priority < b.second->priority; });

    std::lock_guard<std::mutex> guard(lock);
    indicators.swap(list);
}

vppPlugin::IndicatorPtr vppPlugin::CreateIndicator(const std::string &key, const json &value, const json &defaults,
                                                   unsigned ordinal)
{
    const json conf = value;
    const vppIndicator::DriverRow *row = nullptr;
    IndicatorPtr indicator;
    try {
        indicator = BuildIndicator(key, conf, defaults, ordinal, row);
    } catch (const vppCriteria::MisplacedKey &e) {
        ReportUnknownIndicatorKeys(key, conf, row, e.key.c_str());
        throw;
    } catch (...) {
        // Before the failure is reported: a misspelt required key otherwise
        // shows only as a missing one.
        ReportUnknownIndicatorKeys(key, conf, row);
        throw;
    }
    // Once built: the driver's keys are known exactly.
    ReportUnknownIndicatorKeys(key, conf, row);
    return indicator;
}

vppPlugin::IndicatorPtr vppPlugin::BuildIndicator(const std::string &key, const json &conf, const json &defaults,
                                                  unsigned ordinal, const vppIndicator::DriverRow *&row)
{
    const json *configured_feeds = FindMember(conf, keys::data_feeds);
    const json feed_list = configured_feeds != nullptr ? *configured_feeds : json();

    const std::string driver_name = vppJson::RequiredString(tag, conf, keys::indicator_driver);
    const vppIndicator::Driver driver = vppIndicator::Base::GetDriver(driver_name);
    const vppIndicator::DriverRow *found = vppIndicator::FindDriver(driver);
    if (driver != vppIndicator::Driver::invalid && found != nullptr && found->create != nullptr)
        row = found;
    if (vppIndicator::NeedsDataFeeds(driver) && IsEmptyValue(feed_list)) {
        throw vdException("%s: %s: data_feeds array is required for this indicator driver.", conf_filename.c_str(),
                          key.c_str());
    }
    if (row == nullptr)
        throw vdException("%s: invalid indicator driver type: %s", conf_filename.c_str(), driver_name.c_str());

    IndicatorPtr indicator = row->create(queue, driver, key, ordinal, conf, defaults);
    if (!indicator)
        throw vdException("%s: invalid indicator driver type: %s", conf_filename.c_str(), driver_name.c_str());
    AttachDataFeeds(key, *indicator, feed_list);
    return indicator;
}

void vppPlugin::AttachDataFeeds(const std::string &key, vppIndicator::Base &indicator, const json &feed_list)
{
    // An array's elements, an object's values, a lone value itself.
    for (const json &element : feed_list) {
        if (!element.is_string())
            throw vdException("%s: %s: data_feeds entries must be strings.", conf_filename.c_str(), key.c_str());
        const std::string &name = element.get_ref<const std::string &>();
        auto feed = data_feeds.find(name);
        if (feed == data_feeds.end()) {
            throw vdException("%s: %s: data feed not found: %s", conf_filename.c_str(), key.c_str(), name.c_str());
        }
        indicator.AddDataFeed(name, feed->second);
    }
}

void vppPlugin::LoadDataFeeds(const json &feeds)
{
    // Feeds the old indicators still hold live on until those go.
    data_feeds.clear();
    data_path = vdGlobalConfig::GetInstance().path_legacy_intel;
    if (!feeds.is_object())
        throw vdException("%s: data_feeds entry must be an object.", conf_filename.c_str());

    for (const auto &[key, value] : feeds.items()) {
        const json conf = value;
        if (IsDisabled(conf))
            continue;
        data_feeds.emplace(key, CreateDataFeed(key, conf));
        vd_dprintf("%s: created data_feed: %s\n", tag.c_str(), key.c_str());
    }
}

std::shared_ptr<vppDataFeed::Base> vppPlugin::CreateDataFeed(const std::string &key, const json &conf)
{
    // The member's key names its data source; the feed table builds it.
    vppDataFeed::BuildContext context{tag, conf_filename, queue, &data_path};
    return vppDataFeed::BuildMember(key, conf, context);
}

void vppPlugin::ClearIndicators()
{
    IndicatorList offline;
    {
        std::lock_guard<std::mutex> guard(lock);
        offline.swap(indicators);
    }
    indicators_by_tag.clear();
    for (const auto &[name, indicator] : offline)
        vd_printf("%s: indicator offline: %s\n", tag.c_str(), name.c_str());
    // The last references may go here, on the worker: indicators stop their
    // threads and save their state as they are destroyed.
    offline.clear();
}
