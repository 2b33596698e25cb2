// The plug-in loaded with immediate binding by a program whose host library
// offers only the interface every host offers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "common/host_names.h"
#include "vd_common.h"
#include "vd_flow.h"

namespace {

// The file of the loaded library that holds address.
std::string LibraryOf(const void *address)
{
    Dl_info info{};
    return dladdr(address, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "(none)";
}

const std::string minimal_host = MINIMAL_HOST_DIR "/libvelbord.so";

// The host library here is the minimal one, without the calls the full
// stand-in adds, or the loading below would prove nothing.
TEST(MinimalHost, LacksTheExtraCalls)
{
    EXPECT_EQ(LibraryOf(reinterpret_cast<const void *>(&vd_dprintf)), minimal_host);
    using CompileCall = vdFlowParser::Handle (vdFlowParser::*)(const std::string &, const vdFlowParser::VariableNames &);
    CompileCall compile = &vdFlowParser::Compile;
    EXPECT_EQ(compile, nullptr);
    EXPECT_EQ(&vdFlowParser::Evaluate, nullptr);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "_ZNK6vdAddr7GetIPv4Ev"), nullptr);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "_Z20vd_log_debug_enabledv"), nullptr);
}

// The headers declare the optional calls; the library lacks them, which the
// plug-in's host layer finds at load and then takes the common path.
TEST(MinimalHost, TheOptionalCallsAreFoundMissingAtLoad)
{
    EXPECT_FALSE(vppHost::CompilesExpressions());
    vd_log_set_debug(false);
    EXPECT_TRUE(vppHost::DebugLinesWritten());
}

TEST(MinimalHost, LoadsThePluginWithImmediateBindingToItself)
{
    void *handle = dlopen(PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_NE(dlsym(handle, "vdPluginInit"), nullptr);
    // The plug-in's host calls bind to the library already loaded, not to a
    // second host library found on its own run path.
    EXPECT_EQ(LibraryOf(dlsym(handle, "_Z10vd_dprintfPKcz")), minimal_host);
    EXPECT_EQ(dlclose(handle), 0);
}

}  // namespace
