// The plug-in's layer of host names read against the stand-in host's own
// names: a layer adapted to another host must pass these again.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

#include "common/host_names.h"
#include "support/log_capture.h"

namespace {

// Writes each byte as two lowercase hex digits, so the bytes 0xc0 0x00 give "c000"; digits holds
// two digits and the terminating NUL, and the size passed to snprintf keeps the write within it.
std::string Hex(const uint8_t *bytes, size_t length)
{
    std::string text;
    char digits[3];
    for (size_t index = 0; index < length; index++) {
        std::snprintf(digits, sizeof(digits), "%02x", bytes[index]);
        text += digits;
    }
    return text;
}

TEST(HostNames, AddressesReadAsTheHostKeepsThem)
{
    // One row per text: the three flags name the family expected, bytes is the expected address in
    // hex, and a prefix_length of zero means the prefix is not checked.
    struct Case {
        const char *text;
        bool ipv4, ipv6, mac;
        const char *bytes;
        unsigned prefix_length;
    };
    const Case cases[] = {
        {"192.0.2.1/24", true, false, false, "c0000201", 24},
        {"2001:db8::1/48", false, true, false, "20010db8000000000000000000000001", 48},
        {"00:11:22:aa:bb:cc", false, false, true, "001122aabbcc", 0},
        {"not an address", false, false, false, "", 0},
    };
    // Kept in an array so that, once every row is created, each address's family can be compared
    // with every other's.
    vdAddr addresses[std::size(cases)];
    for (size_t index = 0; index < std::size(cases); index++) {
        const Case &c = cases[index];
        vdAddr &address = addresses[index];
        // The result of Create is not checked, since the row that is not an address must still go
        // through every query below.
        vdAddr::Create(address, c.text);
        EXPECT_EQ(vppHost::HasAddress(address), c.ipv4 || c.ipv6 || c.mac) << c.text;
        EXPECT_EQ(vppHost::IsIPv4(address), c.ipv4) << c.text;
        EXPECT_EQ(vppHost::IsIPv6(address), c.ipv6) << c.text;
        EXPECT_EQ(vppHost::IsMAC(address), c.mac) << c.text;
        const std::string expected = c.bytes;
        // Only expected.size() / 2 bytes are read, so for the row with no bytes Hex reads nothing.
        EXPECT_EQ(Hex(vppHost::AddressBytes(address), expected.size() / 2), expected) << c.text;
        if (c.prefix_length != 0) {
            EXPECT_EQ(vppHost::PrefixLength(address), c.prefix_length) << c.text;
        }
    }
    // Each row is of a family of its own.
    for (size_t one = 0; one < std::size(cases); one++)
        for (size_t other = 0; other < std::size(cases); other++)
            EXPECT_EQ(vppHost::SameFamily(addresses[one], addresses[other]), one == other)
                << cases[one].text << ", " << cases[other].text;
}

TEST(HostNames, TextFormsByTheirNumbers)
{
    vdAddr v4, v6;
    ASSERT_TRUE(vdAddr::Create(v4, "192.0.2.1"));
    ASSERT_TRUE(vdAddr::Create(v6, "2001:db8::1"));
    // Ports are given in network byte order; the text form shows them in host order, as 8080.
    v4.SetPort(htons(8080));
    v6.SetPort(htons(8443));
    std::string text;
    // text is reused, so the exact matches below hold only if MakeString replaces the string
    // rather than appending to it.
    vdAddr::MakeString(v4, text, vppHost::addr_text_plain);
    EXPECT_EQ(text, "192.0.2.1");
    vdAddr::MakeString(v4, text, vppHost::addr_text_with_port);
    EXPECT_EQ(text, "192.0.2.1:8080");
    // The URL host form brackets the IPv6 address and leaves out the port set above.
    vdAddr::MakeString(v6, text, vppHost::addr_text_url_host);
    EXPECT_EQ(text, "[2001:db8::1]");
}

TEST(HostNames, FlagsByTheirNumbers)
{
    vdGlobalConfig config;
    const std::pair<vppHost::ConfigFlag, vdGlobalFlags> flags[] = {
        {vppHost::ConfigFlag::pretty_json, vdGlobalFlags::pretty_json},
        {vppHost::ConfigFlag::debug_curl, vdGlobalFlags::debug_curl},
        {vppHost::ConfigFlag::dhc_enabled, vdGlobalFlags::dhc_enabled},
        {vppHost::ConfigFlag::fhc_enabled, vdGlobalFlags::fhc_enabled},
    };
    // Each pass sets exactly one host flag and expects only its own ConfigFlag to read as set, so
    // two names bound to the same host flag would fail.
    for (const auto &[flag, host_flag] : flags) {
        config.flags = host_flag;
        for (const auto &[other, unused] : flags)
            EXPECT_EQ(vppHost::IsSet(config, other), other == flag) << static_cast<uint64_t>(flag);
    }
    EXPECT_EQ(vppHost::DispatchFlags(0x21), vdFlags<vdPlugin::DispatchFlags>(vdPlugin::DispatchFlags::format_json) |
                                                vdPlugin::DispatchFlags::compressor_gzip);
}

TEST(HostNames, DebugLinesFollowTheHostsDebugMode)
{
    LogCapture log(false);
    EXPECT_FALSE(vppHost::DebugLinesWritten());
    vd_log_set_debug(true);
    EXPECT_TRUE(vppHost::DebugLinesWritten());
}

}  // namespace
