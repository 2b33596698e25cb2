// The exported entry through which the host creates the plug-in.
#include <memory>

#include "common/host_names.h"
#include "core/plugin.h"

// Unmangled and exported, so the host can find it by name.
extern "C" __attribute__((visibility("default"))) vdPlugin *
vdPluginInit(const std::string &tag, const std::map<std::string, std::string> &params)
{
    auto plugin = std::make_unique<vppPlugin>(tag, params);
    // Only processor and sink plug-ins are released to the caller; any other type is destroyed
    // with the unique_ptr.
    if (plugin->type == vppHost::plugin_type_processor || plugin->type == vppHost::plugin_type_sink)
        return plugin.release();
    vd_printf("Invalid plugin type: %s [%u]\n", tag.c_str(), static_cast<unsigned>(plugin->type));
    return nullptr;
}
