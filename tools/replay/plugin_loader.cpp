#include "plugin_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <exception>

void PluginStopper::operator()(vdPlugin *plugin) const
{
    plugin->Terminate();
    delete plugin;
}

namespace {

std::string DlError()
{
    const char *message = dlerror();
    return message ? message : "unknown error";
}

// dlopen opens a FIFO blocking, a wait for a writer that no stop can end: a
// path that names something other than a regular file is refused first. A
// bare name is looked up in the library path, and left to dlopen.
void RefuseIrregularFile(const std::string &path)
{
    struct stat status {};
    if (IsLibraryFilePath(path) && stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        throw LoadError("cannot load " + path + ": not a regular file");
}

vdPlugin *CallInit(vdPluginInitFunction init, const std::string &tag, const std::map<std::string, std::string> &params)
{
    try {
        return init(tag, params);
    } catch (const std::exception &error) {
        throw LoadError(std::string("vdPluginInit failed: ") + error.what());
    } catch (...) {
        throw LoadError("vdPluginInit failed with an unknown exception");
    }
}

}  // namespace

bool IsLibraryFilePath(const std::string &path)
{
    return path.find('/') != std::string::npos;
}

PluginLibrary::PluginLibrary(const std::string &path) : path(path)
{
    RefuseIrregularFile(path);
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw LoadError("cannot load " + path + ": " + DlError());
}

PluginLibrary::~PluginLibrary()
{
    dlclose(handle);
}

ProcessorPtr PluginLibrary::CreateProcessor(const std::string &tag, const std::map<std::string, std::string> &params,
                                            uint8_t type)
{
    dlerror();
    auto init = reinterpret_cast<vdPluginInitFunction>(dlsym(handle, "vdPluginInit"));
    if (!init)
        throw LoadError(path + ": no vdPluginInit: " + DlError());

    vdPlugin::SetCreateType(type);
    std::unique_ptr<vdPlugin, PluginStopper> plugin(CallInit(init, tag, params));
    if (!plugin)
        throw LoadError(path + ": vdPluginInit returned no plug-in");
    auto *processor = dynamic_cast<vdPluginProcessor *>(plugin.get());
    if (!processor)
        throw LoadError(path + ": the plug-in is not a processor plug-in");
    plugin.release();
    return ProcessorPtr(processor);
}
