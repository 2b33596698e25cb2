// Tracking of the signature feed's tags: registration of offered
// signatures, the legacy file's serving rule and merge, and what each poll
// changes (offered, withdrawn, redefined, changed stamps, retries), with the
// change counter the reputation driver watches.
#include <functional>
#include <string>
#include <vector>

#include "signature_fixture.h"

namespace {

// Builds the body of a signature file as a domain_list carrying a score of 30, with names pasted
// in as raw JSON text. For example, Domains(R"(["a.example"])") gives {"data_type": "domain_list",
// "score": 30, "data": ["a.example"]}.
std::string Domains(const std::string &names)
{
    return R"({"data_type": "domain_list", "score": 30, "data": )" + names + "}";
}

class TrackingTest : public SignatureTest
{
protected:
    // Reports whether a lookup for a flow to name returns a value under tag. The lookup is also
    // what loads an offered data set, so calling this can move a tag from AVAILABLE to LOADED or
    // FAILED.
    bool Hits(const std::string &tag, const std::string &name)
    {
        return Lookup(*feed, DomainFlow(name), tag).has_value();
    }

    // Moves the clock to one second before at.
    static void AdvanceTo(int64_t at) { vd_time_monotonic_advance(at - vd_time_monotonic()); }

    // Each test assigns this from MakeFeed. Assigning again destroys the previous probe before the
    // next one is used.
    std::unique_ptr<SignatureFeedProbe> feed;
};

// Each case edits a freshly written signature, builds a new feed, and checks the state the tag
// registers in and the single operational line, if any.
TEST_F(TrackingTest, OfferedSignaturesRegisterByTheirSupportAndFile)
{
    struct Case {
        const char *name;
        // Null leaves the signature exactly as WriteSignature wrote it.
        std::function<void(vdVelborApiData::Signature &)> change;
        int state;
        std::string line;  // the operational line, if any
    };
    // The expected line is this prefix, then the format, a space, "v" and the version, then ",
    // encryption: " and the encryption. A format of "velbor-dat " therefore shows two spaces
    // before "v1".
    const std::string unsupported = "sig: t: unsupported intelligence signature: format: ";
    const std::vector<Case> cases = {
        {"supported with a file", nullptr, vdfVelborAPI::AVAILABLE, ""},
        {"supported without a file", [&](auto &s) { s.path = dir.Path("absent.dat"); }, vdfVelborAPI::MISSING, ""},
        {"version 2", [](auto &s) { s.version = 2; }, vdfVelborAPI::UNSUPPORTED,
         unsupported + "velbor-dat v2, encryption: none"},
        {"a trailing blank in the format", [](auto &s) { s.format = "velbor-dat "; }, vdfVelborAPI::UNSUPPORTED,
         unsupported + "velbor-dat  v1, encryption: none"},
        {"another format", [](auto &s) { s.format = "Velbor-dat"; }, vdfVelborAPI::UNSUPPORTED,
         unsupported + "Velbor-dat v1, encryption: none"},
        {"an encryption", [](auto &s) { s.encryption = "aes-256"; }, vdfVelborAPI::UNSUPPORTED,
         unsupported + "velbor-dat v1, encryption: aes-256"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto signature = WriteSignature("t", Domains(R"(["a.example"])"));
        if (c.change)
            c.change(signature);
        // The offer is replaced for every case, so no signature from an earlier case survives into
        // the next feed.
        Offer({signature});
        // Cleared just before MakeFeed, so the lines checked are only those written while the feed
        // is built.
        log.Clear();
        feed = MakeFeed();
        EXPECT_EQ(feed->State("t"), c.state);
        auto lines = log.Lines(vdLogLevel::operational);
        EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line + "\n"});
        // Nothing is read before the first lookup.
        EXPECT_FALSE(log.Contains("entries."));
        // Construction leaves the counter at 2 in every case, whichever state the tag registers
        // in.
        EXPECT_EQ(feed->tags_version, 2u);
    }

    // The supported one loads on its first lookup, even when the flow misses.
    Offer({WriteSignature("t", Domains(R"(["a.example"])"))});
    feed = MakeFeed();
    // The flow misses, yet the lookup still reads the whole file, which the "loaded 1" line and
    // the LOADED state confirm.
    EXPECT_FALSE(Hits("t", "other.example"));
    EXPECT_EQ(feed->State("t"), vdfVelborAPI::LOADED);
    EXPECT_TRUE(log.Contains("t: loaded 1 domain_list entries."));
    EXPECT_TRUE(log.Contains("sig: 1 signature(s) offered, 1 tag(s) registered, legacy file served."));
}

TEST_F(TrackingTest, TheLegacyFileIsServedByTheBootstrapDataKinds)
{
    struct Case {
        const char *name;
        std::function<void()> bootstrap;
        bool served;
    };
    // The file is served with no bootstrap data at all, or with intel data that holds a non-empty
    // "intel" URL. Agent or dev-discovery data on its own turns serving off.
    const std::vector<Case> cases = {
        {"no bootstrap data", [] {}, true},
        {"intel data with an intel URL", [&] { SetBootstrap(vdVelborApiData::intel, {{"intel", "https://i"}}); },
         true},
        {"intel data with an empty intel URL", [&] { SetBootstrap(vdVelborApiData::intel, {{"intel", ""}}); }, false},
        {"intel data without an intel URL", [&] { SetBootstrap(vdVelborApiData::intel, {{"lookup", "https://l"}}); },
         false},
        {"intel data wins over agent data",
         [&] {
             SetBootstrap(vdVelborApiData::intel, {{"intel", "https://i"}});
             SetBootstrap(vdVelborApiData::agent, {});
         },
         true},
        {"agent data only", [&] { SetBootstrap(vdVelborApiData::agent, {}); }, false},
        {"dev-discovery data only", [&] { SetBootstrap(vdVelborApiData::dev_discovery, {}); }, false},
    };
    // Written once for all cases. Only the bootstrap data differs between cases.
    WriteLegacy(R"([{"intelligence": {"tag": "old", "data_type": "domain_list", "data": ["a.example"]}}])");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every kind is cleared first, so bootstrap data set by the previous case cannot decide
        // this one.
        for (uint8_t type : {vdVelborApiData::agent, vdVelborApiData::intel, vdVelborApiData::dev_discovery})
            instance.api_manager->SetBootstrapData(type, nullptr);
        c.bootstrap();
        feed = MakeFeed();
        EXPECT_EQ(feed->legacy_served, c.served);
        EXPECT_EQ(feed->SortedTags(), c.served ? std::vector<std::string>{"old"} : std::vector<std::string>{});
        if (c.served) {
            EXPECT_TRUE(Hits("old", "a.example"));
            // A tag that comes only from the legacy file is marked as such in its entry.
            EXPECT_TRUE(feed->Entry("old").legacy);
        }
    }
}

// No fixture runs here, so no vdInstance exists, and both calls log the lookup error instead of
// throwing out of the test.
TEST(SignatureFeedWithoutHost, ReloadAndPollReportAMissingInstance)
{
    LogCapture log;
    // Built with the name "sig", an empty configuration and a legacy path that cannot exist.
    vdfVelborAPI feed("sig", json::object(), "/nonexistent/legacy.json");
    feed.Reload();
    EXPECT_TRUE(feed.tags.empty());
    EXPECT_EQ(feed.tags_version, 2u);
    EXPECT_TRUE(log.Contains("sig: error loading intelligence signatures: static vdInstance &vdInstance::GetInstance(): "
                             "instance not found"));
    // A failed poll still steps the counter, from 2 to 3.
    feed.Poll();
    EXPECT_EQ(feed.tags_version, 3u);
    EXPECT_TRUE(log.Contains("sig: error polling intelligence signatures: static vdInstance &vdInstance::GetInstance(): "
                             "instance not found"));

    // An instance without an API manager is reported the same way.
    vdInstance instance;
    // With an instance but no API manager, the failed reload steps the counter once more, to 4.
    feed.Reload();
    EXPECT_EQ(feed.tags_version, 4u);
    EXPECT_TRUE(log.Contains("sig: error loading intelligence signatures: vdVelborApiManager: instance not found"));
}

TEST_F(TrackingTest, ALegacyFileThatFailsAfterWholeRecordsServesNoneOfThem)
{
    // A whole record of tag "a", then a syntax error: the file is not
    // loaded, and what was read before the error serves nothing.
    WriteLegacy(R"([{"intelligence": {"tag": "a", "data_type": "domain_list", "data": ["a.example"]}},
                    {"intelligence": ]])");
    // The file is all or nothing: the complete record for "a" that comes before the syntax error
    // registers no tag.
    feed = MakeFeed();
    EXPECT_TRUE(feed->SortedTags().empty());
    EXPECT_FALSE(Hits("a", "a.example"));
    // On failure, every captured line is printed to help diagnosis.
    EXPECT_TRUE(log.Contains("sig: legacy intelligence not loaded: " + LegacyPath()))
        << testing::PrintToString(log.Lines());
    EXPECT_FALSE(log.Contains("loaded metadata"));
}

TEST_F(TrackingTest, PollsFollowOfferedAndWithdrawnSignatures)
{
    // The legacy file defines "b" and "c". "b" is offered as a signature below as well, so it is
    // the overlapping tag.
    WriteLegacy(R"([{"intelligence": {"tag": "b", "data_type": "domain_list", "data": ["legacy.example"]}},
                    {"intelligence": {"tag": "c", "data_type": "domain_list", "data": ["c.example"]}}])");
    auto a = WriteSignature("a", Domains(R"(["a.example"])"));
    auto b = WriteSignature("b", Domains(R"(["b.example"])"));
    Offer({a, b});
    feed = MakeFeed();
    // The tags are the union of offered and legacy ones. The offered "b" hides the legacy "b",
    // which is why only b.example hits.
    EXPECT_EQ(feed->SortedTags(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(feed->Entry("b").legacy);
    EXPECT_TRUE(Hits("b", "b.example"));
    EXPECT_TRUE(Hits("a", "a.example"));
    // A fatal assertion, because every later step in this test counts from 2.
    ASSERT_EQ(feed->tags_version, 2u);

    // The same offer changes nothing.
    log.Clear();
    // An identical offer leaves the counter, the loaded state of "a" and the operational log
    // untouched.
    feed->Poll();
    EXPECT_EQ(feed->tags_version, 2u);
    EXPECT_EQ(feed->State("a"), vdfVelborAPI::LOADED);
    EXPECT_TRUE(log.Lines(vdLogLevel::operational).empty());

    // b withdrawn: its legacy entry comes back, one version step.
    Offer({a});
    // Withdrawing "b" lets its legacy entry answer again. The tag set changes, so the counter
    // steps to 3.
    feed->Poll();
    EXPECT_TRUE(log.Contains("sig: b: intelligence signature withdrawn."));
    EXPECT_EQ(feed->tags_version, 3u);
    EXPECT_TRUE(feed->Entry("b").legacy);
    EXPECT_FALSE(Hits("b", "b.example"));
    EXPECT_TRUE(Hits("b", "legacy.example"));

    // c offered over its legacy entry: replaced, the names stay, no step.
    auto c = WriteSignature("c", Domains(R"(["signed.example"])"));
    Offer({a, c});
    // "c" already existed as a legacy tag, so replacing its source does not change the set of
    // tags, and the counter stays at 3.
    feed->Poll();
    EXPECT_TRUE(log.Contains("sig: c: signature replaces legacy entry."));
    EXPECT_EQ(feed->tags_version, 3u);
    EXPECT_FALSE(feed->Entry("c").legacy);
    EXPECT_TRUE(Hits("c", "signed.example"));

    // A new tag: one step.
    auto d = WriteSignature("d", Domains(R"(["d.example"])"));
    Offer({a, c, d});
    // A new tag steps the counter to 4. It stays AVAILABLE until a lookup loads it.
    feed->Poll();
    EXPECT_TRUE(log.Contains("sig: d: intelligence signature offered."));
    EXPECT_EQ(feed->tags_version, 4u);
    EXPECT_EQ(feed->State("d"), vdfVelborAPI::AVAILABLE);

    // Two withdrawn in one poll: still one step.
    Offer({d});
    // "a" disappears and "c" falls back to its legacy entry in the same poll, so the counter moves
    // only from 4 to 5.
    feed->Poll();
    EXPECT_EQ(feed->tags_version, 5u);
    EXPECT_EQ(feed->SortedTags(), (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_TRUE(feed->Entry("c").legacy);
}

TEST_F(TrackingTest, AFailedLoadIsRetriedOnlyAfterItsDelay)
{
    // The body "{" cannot be parsed, so the first lookup fails the load.
    Offer({WriteSignature("t", "{")});
    feed = MakeFeed();
    EXPECT_FALSE(Hits("t", "a.example"));
    ASSERT_EQ(feed->State("t"), vdfVelborAPI::FAILED);
    EXPECT_TRUE(log.Contains("sig: t: error loading intelligence: " + dir.Path("t.dat")));
    const int64_t retry_at = feed->Entry("t").retry_at;
    // The retry is due 300 s after the failure. GE allows the clock to have ticked one second
    // between the failure and this read.
    EXPECT_GE(retry_at, vd_time_monotonic() + 299);

    // Fixed, but not looked at again before the delay is over.
    dir.WriteFile("t.dat", Domains(R"(["a.example"])"));
    // The file is already fixed, but a lookup during the delay does not read it again.
    EXPECT_FALSE(Hits("t", "a.example"));
    AdvanceTo(retry_at - 1);
    feed->Poll();
    EXPECT_EQ(feed->State("t"), vdfVelborAPI::FAILED);
    EXPECT_FALSE(Hits("t", "a.example"));

    // Once the delay is over, the poll clears the failure back to AVAILABLE and zeroes retry_at.
    // The following lookup then loads the mended file.
    AdvanceTo(retry_at);
    feed->Poll();
    EXPECT_EQ(feed->State("t"), vdfVelborAPI::AVAILABLE);
    EXPECT_EQ(feed->Entry("t").retry_at, 0);
    EXPECT_TRUE(Hits("t", "a.example"));
    // Failing and recovering change no tag, so the counter never moves from 2.
    EXPECT_EQ(feed->tags_version, 2u);
}

// Each read that failed is tried again 300 s after the failure, neither
// sooner nor later. The clock is read just before and just after the
// failure, so the failure's own second lies between the two.
TEST_F(TrackingTest, EachFailedReadIsTriedAgainThreeHundredSecondsLater)
{
    struct RetryCase {
        const char *name;
        std::function<void()> fail;   // makes the read fail
        std::function<void()> fix;    // mends the file
        std::function<bool()> mended; // whether the mended file is in use
    };
    // The three reads that can fail: a first load, a rebuild after a stamp change, and the legacy
    // file.
    const std::vector<RetryCase> cases = {
        {"the first load of a data set",
         [&] {
             Offer({WriteSignature("t", "{")});
             feed = MakeFeed();
             EXPECT_FALSE(Hits("t", "a.example"));
             EXPECT_EQ(feed->State("t"), vdfVelborAPI::FAILED);
         },
         [&] { dir.WriteFile("t.dat", Domains(R"(["a.example"])")); }, [&] { return Hits("t", "a.example"); }},
        {"the rebuild of a loaded data set",
         [&] {
             // The third argument is the stamp. A later change of stamp is what makes the poll
             // rebuild.
             Offer({WriteSignature("t", Domains(R"(["old.example"])"), 1)});
             feed = MakeFeed();
             EXPECT_TRUE(Hits("t", "old.example"));
             // A new stamp with an unparseable body: the poll keeps the old set and schedules the
             // retry.
             Offer({WriteSignature("t", "{", 2)});
             log.Clear();
             feed->Poll();
             EXPECT_TRUE(log.Contains("sig: t: keeping previous intelligence data."));
         },
         [&] { dir.WriteFile("t.dat", Domains(R"(["fixed.example"])")); },
         [&] { return Hits("t", "fixed.example"); }},
        {"the legacy file",
         [&] {
             // With nothing offered, the only tags can come from the legacy file, which is broken
             // here.
             Offer({});
             WriteLegacy("[{");
             feed = MakeFeed();
             EXPECT_TRUE(feed->tags.empty());
         },
         [&] { WriteLegacy(R"([{"intelligence": {"tag": "l", "data_type": "domain_list"}}])"); },
         [&] { return feed->SortedTags() == std::vector<std::string>{"l"}; }},
    };
    for (const RetryCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The failure happens at or after before and at or before after, so its retry falls
        // between before + 300 and after + 300.
        const int64_t before = vd_time_monotonic();
        c.fail();
        const int64_t after = vd_time_monotonic();
        c.fix();

        // This is at least one second short of the earliest possible retry, so the fix must not be
        // in use yet. For example, with before 1000, the poll at 1299 must miss.
        AdvanceTo(before + 299);
        feed->Poll();
        EXPECT_FALSE(c.mended());
        // This is at or past the latest possible retry. With after 1001, the poll at 1301 must see
        // the mended file.
        AdvanceTo(after + 300);
        feed->Poll();
        EXPECT_TRUE(c.mended());
    }
}

TEST_F(TrackingTest, AChangedStampRebuildsALoadedSetAndKeepsItWhenTheNewFileIsBroken)
{
    Offer({WriteSignature("t", Domains(R"(["old.example"])"), 1)});
    feed = MakeFeed();
    EXPECT_TRUE(Hits("t", "old.example"));

    // A good new file: rebuilt at the poll.
    Offer({WriteSignature("t", Domains(R"(["new.example"])"), 2)});
    feed->Poll();
    EXPECT_TRUE(log.Contains("sig: t: reloaded intelligence signature."));
    EXPECT_TRUE(Hits("t", "new.example"));
    EXPECT_FALSE(Hits("t", "old.example"));

    // A broken one: the loaded set keeps answering.
    Offer({WriteSignature("t", R"({"data_type": "domain_list", "data": [)", 3)});
    feed->Poll();
    EXPECT_TRUE(log.Contains("sig: t: keeping previous intelligence data."));
    EXPECT_EQ(feed->State("t"), vdfVelborAPI::LOADED);
    // The new stamp is recorded even though its file failed, while the state stays LOADED and the
    // old names keep answering.
    EXPECT_EQ(feed->Entry("t").signature.stamp, 3u);
    EXPECT_TRUE(Hits("t", "new.example"));
    const int64_t retry_at = feed->Entry("t").retry_at;
    ASSERT_NE(retry_at, 0);

    // Fixed: recovered at the first poll 300 s or more later.
    dir.WriteFile("t.dat", Domains(R"(["fixed.example"])"));
    // One second early, the old set still answers and no recovery is logged.
    AdvanceTo(retry_at - 1);
    feed->Poll();
    EXPECT_TRUE(Hits("t", "new.example"));
    EXPECT_FALSE(log.Contains("recovered"));
    AdvanceTo(retry_at);
    feed->Poll();
    EXPECT_TRUE(log.Contains("sig: t: recovered intelligence signature."));
    EXPECT_TRUE(Hits("t", "fixed.example"));
    EXPECT_EQ(feed->Entry("t").retry_at, 0);
    // Rebuilds, failures and recovery all leave the tag set alone, so the counter stays at 2.
    EXPECT_EQ(feed->tags_version, 2u);
}

TEST_F(TrackingTest, ADefinitionChangeDropsTheLoadedSetAtOnce)
{
    auto signature = WriteSignature("t", Domains(R"(["old.example"])"));
    // The definition is compared between offers. Changing it, with the stamp unchanged, counts as
    // a redefinition.
    signature.definition = {{"v", 1}};
    Offer({signature});
    feed = MakeFeed();
    EXPECT_TRUE(Hits("t", "old.example"));

    // The file is rewritten before the redefining offer, so the next lookup after the drop reads
    // the new names.
    dir.WriteFile("t.dat", Domains(R"(["new.example"])"));
    signature.definition = {{"v", 2}};
    Offer({signature});
    feed->Poll();
    EXPECT_TRUE(log.Contains("sig: t: intelligence signature redefined."));
    // The loaded set is dropped at the poll, back to AVAILABLE, instead of being kept as a rebuild
    // would be.
    EXPECT_EQ(feed->State("t"), vdfVelborAPI::AVAILABLE);
    EXPECT_TRUE(Hits("t", "new.example"));
    EXPECT_FALSE(Hits("t", "old.example"));
}

TEST_F(TrackingTest, MissingAndUnsupportedSignaturesWaitForTheHost)
{
    // A descriptor only: m.dat is not written yet, so the tag registers as MISSING.
    auto missing = Descriptor("m", "m.dat", 1);
    auto unsupported = WriteSignature("u", Domains(R"(["u.example"])"));
    unsupported.version = 2;
    Offer({missing, unsupported});
    feed = MakeFeed();
    ASSERT_EQ(feed->State("m"), vdfVelborAPI::MISSING);
    ASSERT_EQ(feed->State("u"), vdfVelborAPI::UNSUPPORTED);

    // The file appears: nothing re-examines the entry until the stamp moves.
    dir.WriteFile("m.dat", Domains(R"(["m.example"])"));
    // The file now exists, but without a new stamp the poll does not look for it again.
    feed->Poll();
    EXPECT_EQ(feed->State("m"), vdfVelborAPI::MISSING);
    EXPECT_FALSE(Hits("m", "m.example"));
    // Both stamps move. That re-examines the missing entry, but not the unsupported one.
    missing.stamp = 2;
    unsupported.stamp = 2;
    Offer({missing, unsupported});
    feed->Poll();
    EXPECT_EQ(feed->State("m"), vdfVelborAPI::AVAILABLE);
    EXPECT_TRUE(Hits("m", "m.example"));

    // An unsupported entry leaves that state only by a redefinition.
    EXPECT_EQ(feed->State("u"), vdfVelborAPI::UNSUPPORTED);
    EXPECT_FALSE(Hits("u", "u.example"));
    // The version is made supported and the definition changed in the same offer. The redefinition
    // is what re-examines the entry.
    unsupported.version = 1;
    unsupported.definition = {{"v", 2}};
    Offer({missing, unsupported});
    feed->Poll();
    EXPECT_EQ(feed->State("u"), vdfVelborAPI::AVAILABLE);
    EXPECT_TRUE(Hits("u", "u.example"));
    // State changes alone never stepped the counter, so it is still 2 here.
    EXPECT_EQ(feed->tags_version, 2u);
}

TEST_F(TrackingTest, TheLegacyFileIsMergedAgainWhenItsServingOrFileChanges)
{
    // No legacy file exists yet: it is served but marked missing, and no tag is registered.
    feed = MakeFeed();
    ASSERT_TRUE(feed->legacy_served);
    ASSERT_TRUE(feed->legacy_missing);
    EXPECT_TRUE(feed->tags.empty());

    // The file appears: merged at the next poll.
    WriteLegacy(R"([{"intelligence": {"tag": "l", "data_type": "domain_list", "data": ["l.example"]}}])");
    // The poll notices the new file and merges it, which steps the counter to 3.
    feed->Poll();
    EXPECT_EQ(feed->SortedTags(), std::vector<std::string>{"l"});
    EXPECT_EQ(feed->tags_version, 3u);
    EXPECT_TRUE(Hits("l", "l.example"));

    // No longer served: legacy entries go.
    SetBootstrap(vdVelborApiData::agent, {});
    feed->Poll();
    EXPECT_TRUE(feed->tags.empty());
    EXPECT_FALSE(feed->legacy_served);
    EXPECT_EQ(feed->tags_version, 4u);

    // Served again, but the file is broken: retried after the delay.
    instance.api_manager->SetBootstrapData(vdVelborApiData::agent, nullptr);
    WriteLegacy("[{");
    feed->Poll();
    EXPECT_TRUE(feed->tags.empty());
    EXPECT_EQ(feed->tags_version, 4u);
    const int64_t retry_at = feed->legacy_retry_at;
    ASSERT_NE(retry_at, 0);
    // This entry has no data member, yet it still registers its tag.
    WriteLegacy(R"([{"intelligence": {"tag": "l2", "data_type": "domain_list"}}])");
    AdvanceTo(retry_at - 1);
    feed->Poll();
    EXPECT_TRUE(feed->tags.empty());
    AdvanceTo(retry_at);
    feed->Poll();
    EXPECT_EQ(feed->SortedTags(), std::vector<std::string>{"l2"});
    // The delayed merge adds "l2", stepping the counter to 5 and clearing the retry time.
    EXPECT_EQ(feed->tags_version, 5u);
    EXPECT_EQ(feed->legacy_retry_at, 0);
}

TEST_F(TrackingTest, AFailedPollKeepsTheTableAndStepsTheVersion)
{
    Offer({WriteSignature("t", Domains(R"(["a.example"])"))});
    feed = MakeFeed();
    // The manager is kept so it can be put back right after the poll, leaving the fixture's
    // instance whole.
    auto api = instance.api_manager;
    instance.api_manager = nullptr;
    feed->Poll();
    instance.api_manager = api;
    EXPECT_TRUE(log.Contains("sig: error polling intelligence signatures: vdVelborApiManager: instance not found"));
    // The failed poll steps the counter to 3 but keeps the table as it was.
    EXPECT_EQ(feed->tags_version, 3u);
    EXPECT_EQ(feed->SortedTags(), std::vector<std::string>{"t"});
}

TEST_F(TrackingTest, TagListingsByPrefix)
{
    // Five tags. Only the first two start with "domain_reputation", in that exact case. "domain"
    // is too short, "ip_domain_reputation" does not start with it, and "Domain_reputation_x"
    // differs in case.
    Offer({Descriptor("domain_reputation", "x"), Descriptor("domain_reputation_malware", "x"),
           Descriptor("domain", "x"), Descriptor("ip_domain_reputation", "x"), Descriptor("Domain_reputation_x", "x")});
    feed = MakeFeed();
    // The listing appends to names rather than clearing it, so "kept" stays first.
    std::vector<std::string> names{"kept"};
    feed->GetTagsByPrefix(names, "domain_reputation");
    // Only the appended part is sorted, so the check does not depend on the order the tags are
    // listed in.
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "domain_reputation", "domain_reputation_malware"}));

    names.clear();
    // An empty prefix matches all five tags, as GetTags does.
    feed->GetTagsByPrefix(names, "");
    EXPECT_EQ(names.size(), 5u);
    names.clear();
    feed->GetTags(names);
    EXPECT_EQ(names.size(), 5u);
}

}  // namespace
