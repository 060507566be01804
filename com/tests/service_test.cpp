// Quillmap.Service over a client library of the tests' own: what each member hands the library,
// how results come back, and when the library is started and shut down.

#include "com/tests/service_fixture.hpp"

#include "com/runtime/module_lock.hpp"
#include "com/runtime/safearray.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using namespace comtest;

// Keeps a BSTR alive for the whole test and converts to it implicitly, so it can be passed
// straight to members that take BSTR.
struct owned_bstr {
    explicit owned_bstr(std::u16string_view s) : b(s) {}
    bstr b;
    operator BSTR() const { return b.get(); }
};

TEST_F(QuillmapService, MountDriveFillsTheBaseBlockFromItsTwelveArguments)
{
    auto s = make_service();
    ASSERT_TRUE(s);
    // The library's result comes back through *code while the member itself still returns S_OK.
    api().result = ResultAuthFailed;
    owned_bstr letter(u"Q"), url(u"http://h/"), user(u"u\u00e9"), pass(u"p"), proxy_host(u"ph"), proxy_user(u"pu"),
        proxy_pass(u"pp"), param(u"site text");
    ULONG code = 0;
    ASSERT_EQ(s->MountDrive(letter, url, user, pass, proxy_host, 3128, proxy_user, proxy_pass, param, VARIANT_TRUE,
                            VARIANT_FALSE, VARIANT_TRUE, &code),
              S_OK);
    EXPECT_EQ(code, 0xFFFFFFFDu) << "-3 in its unsigned form";
    ASSERT_TRUE(api().mount);
    const auto& m = *api().mount;
    // The block is filled only to its base size, and the callback and context fields stay unset.
    EXPECT_EQ(m.cbSize, unsigned(QM_MDP_SIZE_BASE));
    EXPECT_EQ(m.letter, "Q");
    EXPECT_EQ(m.url, "http://h/");
    EXPECT_EQ(m.user, "u\xC3\xA9") << "UTF-8";
    EXPECT_EQ(m.pass, "p");
    EXPECT_EQ(m.proxy_host, "ph");
    EXPECT_EQ(m.proxy_port, 3128u);
    EXPECT_EQ(m.proxy_user, "pu");
    EXPECT_EQ(m.proxy_pass, "pp");
    // Param is not converted to UTF-8 like the other strings: the block points at the caller's own
    // BSTR.
    EXPECT_EQ(m.param_pointer, static_cast<BSTR>(param)) << "the BSTR itself";
    EXPECT_EQ(m.param, u"site text");
    EXPECT_EQ(m.auto_remove, -1) << "widened with its sign";
    EXPECT_EQ(m.schedule_only, 0);
    // The first two flags carry VARIANT_TRUE as -1, but this one is turned into 1.
    EXPECT_EQ(m.ics, 1);
    EXPECT_FALSE(m.has_callback);
    EXPECT_FALSE(m.has_context);

    // Null strings become empty ones; a null Param stays null.
    ASSERT_EQ(s->MountDrive(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, VARIANT_FALSE,
                            VARIANT_TRUE, VARIANT_FALSE, &code),
              S_OK);
    EXPECT_EQ(api().mount->letter, "");
    EXPECT_EQ(api().mount->proxy_pass, "");
    EXPECT_EQ(api().mount->param_pointer, nullptr);
    EXPECT_EQ(api().mount->schedule_only, -1);
    EXPECT_EQ(api().mount->ics, 0);
}

// Construction only sets the module handle. The first member call runs QuillmapStartup before its
// own export, and releasing the last object shuts the library down once.
TEST_F(QuillmapService, TheFirstCallStartsTheLibraryConstructionAloneDoesNot)
{
    auto s = make_service();
    ASSERT_TRUE(s);
    EXPECT_TRUE(api().calls.empty()) << "nothing is called at construction";
    EXPECT_TRUE(api().hinstance_set) << "but the module handle is set";
    ULONG code = 1;
    ASSERT_EQ(s->UnmountDrive(nullptr, &code), S_OK);
    ASSERT_EQ(s->RemoveAllDrives(&code), S_OK);
    EXPECT_EQ(api().calls, (std::vector<std::string> { "QuillmapStartup", "UnmountDrive", "RemoveAllDrives" }));
    s.reset();
    EXPECT_EQ(api().shutdowns, 1) << "the last object shuts the library down";
}

// Each object that started the library holds it, so shutdown waits for the last holder.
TEST_F(QuillmapService, OneObjectGoingLeavesTheLibraryStartedForTheOthers)
{
    auto a = make_service();
    auto b = make_service();
    ULONG code = 1;
    ASSERT_EQ(a->UnmountDrive(nullptr, &code), S_OK);
    ASSERT_EQ(b->UnmountDrive(nullptr, &code), S_OK);
    a.reset();
    EXPECT_EQ(api().shutdowns, 0);
    ASSERT_EQ(b->UnmountDrive(nullptr, &code), S_OK);
    EXPECT_EQ(code, 0u) << "the surviving object still reaches the service";
    b.reset();
    EXPECT_EQ(api().shutdowns, 1);
}

TEST_F(QuillmapService, AFailedStartReportsItsOwnCodeIsTriedAgainAndIsNotShutDown)
{
    api().startup_result = ResultServiceNotFound;
    auto failed_one = make_service();
    ULONG code = 0;
    ASSERT_EQ(failed_one->UnmountDrive(nullptr, &code), S_OK);
    EXPECT_EQ(code, static_cast<ULONG>(ResultServiceNotFound)) << "the start-up's code, not 'not started'";
    VARIANT_BOOL autostart = VARIANT_FALSE;
    EXPECT_EQ(failed_one->get_ServiceAutostart(&autostart), E_FAIL) << "no error code: the call fails";
    EXPECT_EQ(api().startups, 2) << "every call tries again";
    // When the start fails, the member's own export is never called.
    EXPECT_EQ(std::count(api().calls.begin(), api().calls.end(), "UnmountDrive"), 0);

    auto never_started = make_service();
    ASSERT_EQ(never_started->RemoveAllDrives(&code), S_OK);
    never_started.reset();
    EXPECT_EQ(api().shutdowns, 0) << "an object whose start failed holds no start to give back";

    // The service is there now: the same object starts the library and holds it.
    api().startup_result = 0;
    ASSERT_EQ(failed_one->UnmountDrive(nullptr, &code), S_OK);
    EXPECT_EQ(code, 0u);
    // Startups so far: the two failed calls, RemoveAllDrives on the other object, and the call
    // that succeeded make four. This call adds none.
    ASSERT_EQ(failed_one->UnmountDrive(nullptr, &code), S_OK);
    EXPECT_EQ(api().startups, 4) << "a held start is not asked for again";
    failed_one.reset();
    EXPECT_EQ(api().shutdowns, 1);
}

TEST_F(QuillmapService, LettersFlagsAndSizesReachTheirExports)
{
    auto s = make_service();
    owned_bstr x(u"x:");
    ULONG code = 9;
    ASSERT_EQ(s->SetSizes(x, -1, 1234, &code), S_OK);
    EXPECT_EQ(api().letter, "x:");
    // A size of -1 reaches the export as the all-ones 64-bit value; it is passed through, not
    // refused.
    EXPECT_EQ(api().total, ~std::uint64_t(0));
    EXPECT_EQ(api().free, 1234u);
    EXPECT_EQ(code, 0u);

    ASSERT_EQ(s->SetDriveAutoMount(x, VARIANT_TRUE, &code), S_OK);
    // AutoMount turns VARIANT_TRUE into 1, unlike WriteProtected, which passes -1.
    EXPECT_EQ(api().flag, 1);
    ASSERT_EQ(s->SetDriveAutoMount(x, VARIANT_FALSE, &code), S_OK);
    EXPECT_EQ(api().flag, 0);
    ASSERT_EQ(s->SetDriveWriteProtected(x, VARIANT_TRUE, &code), S_OK);
    EXPECT_EQ(api().flag, -1) << "widened with its sign";

    api().result = ResultFailed;
    ASSERT_EQ(s->UnmountDrive(x, &code), S_OK);
    EXPECT_EQ(code, 0xFFFFFFFFu);
    // Members with no code argument report a failing library result as E_FAIL.
    EXPECT_EQ(s->ShowNetworkActivityWindow(), E_FAIL);
    api().result = 0;
    EXPECT_EQ(s->ShowNetworkActivityWindow(), S_OK);
    // A null code pointer is refused before anything is written.
    EXPECT_EQ(s->UnmountDrive(x, nullptr), E_POINTER);
}

TEST_F(QuillmapService, ServiceAutostartReadsBackAnyNonZeroValueAsTrue)
{
    auto s = make_service();
    VARIANT_BOOL value = VARIANT_FALSE;
    ASSERT_EQ(s->put_ServiceAutostart(5), S_OK);
    // Any non-zero VARIANT_BOOL, here 5, reaches the library as 1.
    EXPECT_EQ(api().flag, 1);
    ASSERT_EQ(s->get_ServiceAutostart(&value), S_OK);
    EXPECT_EQ(value, VARIANT_TRUE);
    ASSERT_EQ(s->put_ServiceAutostart(VARIANT_FALSE), S_OK);
    ASSERT_EQ(s->get_ServiceAutostart(&value), S_OK);
    EXPECT_EQ(value, VARIANT_FALSE);

    // A change the library could not make is not reported as made.
    api().autostart_result = ResultServiceNotRunning;
    EXPECT_EQ(s->put_ServiceAutostart(VARIANT_TRUE), E_FAIL);
    EXPECT_EQ(s->get_ServiceAutostart(&value), E_FAIL);
}

TEST_F(QuillmapService, DrivesListGrowsItsBufferUntilTheWholeListFits)
{
    auto s = make_service();
    api().drives = std::u16string(100, u'Z');
    BSTR list = nullptr;
    ASSERT_EQ(s->get_DrivesList(&list), S_OK);
    EXPECT_EQ(bstr_view(list), api().drives);
    bstr_free(list);
    // 100 characters do not fit 30 or 60, so each reply of too small doubles the buffer until 120
    // holds the whole list.
    EXPECT_EQ(api().drives_cch, (std::vector<unsigned> { 30, 60, 120 }));

    api().result = ResultFailed;
    EXPECT_EQ(s->get_DrivesList(&list), E_FAIL);
    api().result = 0;
    // From here the fake answers too small at every size.
    api().always_too_small = true;
    EXPECT_EQ(s->get_DrivesList(&list), E_FAIL) << "a library that never has room does not keep us forever";
}

TEST_F(QuillmapService, GetDrivePropertiesFillsItsValuesOnlyOnSuccess)
{
    auto s = make_service();
    owned_bstr x(u"X");
    api().property = std::u16string(150, u'p');
    api().property_automount = 1;
    variant param, automount;
    ULONG code = 7;
    ASSERT_EQ(s->GetDriveProperties(x, param.get(), automount.get(), &code), S_OK);
    EXPECT_EQ(code, 0u);
    ASSERT_EQ(param->vt, VT_BSTR);
    EXPECT_EQ(bstr_view(param->bstr), api().property);
    ASSERT_EQ(automount->vt, VT_BOOL);
    // The library's 1 comes back as VARIANT_TRUE, not as the raw value.
    EXPECT_EQ(automount->boolean, VARIANT_TRUE);

    variant untouched_param, untouched_automount;
    untouched_param->vt = VT_I4;
    untouched_param->i4 = 42;
    api().result = ResultFailed;
    ASSERT_EQ(s->GetDriveProperties(x, untouched_param.get(), untouched_automount.get(), &code), S_OK);
    EXPECT_EQ(code, 0xFFFFFFFFu);
    // On failure the code carries the result, and neither VARIANT is written or cleared.
    EXPECT_EQ(untouched_param->vt, VT_I4);
    EXPECT_EQ(untouched_param->i4, 42);
    EXPECT_EQ(untouched_automount->vt, VT_EMPTY);
}

TEST_F(QuillmapService, AutomountedDrivesComeAsLettersAndOneSiteTextEachInTheirOrder)
{
    auto s = make_service();
    api().automounted_letters = u"KAB";
    api().automounted_params = { u"k-site", std::u16string(300, u'a'), u"" };
    variant letters, params;
    ULONG code = 7;
    ASSERT_EQ(s->GetAutomountedDrivesList(letters.get(), params.get(), &code), S_OK);
    EXPECT_EQ(code, 0u);
    // Only the last request is checked. The three letters fit any buffer, so the growth is forced
    // by the 300-character site text, and both sizes are doubled together.
    EXPECT_EQ(api().automounted_cch.back(), std::make_pair(60u, 400u)) << "both buffers doubled";
    ASSERT_EQ(letters->vt, VT_BSTR);
    EXPECT_EQ(bstr_view(letters->bstr), u"KAB");
    // One BSTR element per letter, in the letters' order; the empty third text is kept as an
    // element.
    ASSERT_EQ(params->vt, VT_ARRAY | VT_BSTR);
    ASSERT_EQ(params->array->bounds[0].elements, 3u);
    for (LONG i = 0; i < 3; ++i) {
        BSTR element = nullptr;
        ASSERT_EQ(safearray_get_element(params->array, i, &element), S_OK);
        EXPECT_EQ(bstr_view(element), api().automounted_params[i]) << i;
        bstr_free(element);
    }

    api().result = ResultFailed;
    variant more_letters, more_params;
    ASSERT_EQ(s->GetAutomountedDrivesList(more_letters.get(), more_params.get(), &code), S_OK);
    EXPECT_EQ(code, 0xFFFFFFFFu);
    // On failure params is left VT_EMPTY.
    EXPECT_EQ(more_params->vt, VT_EMPTY);
}

TEST_F(QuillmapService, ObjectsAndFactoriesHoldTheModuleWhileTheyLive)
{
    const long before = module_lock_count();
    com_ptr<IClassFactory> factory;
    ASSERT_EQ(qmcom::get_class_object(qmcom::CLSID_Service, IID_IClassFactory, factory.out()), S_OK);
    EXPECT_EQ(qmcom::can_unload_now(), S_FALSE);
    com_ptr<IService> s;
    ASSERT_EQ(factory->CreateInstance(nullptr, qmcom::IID_IService, s.out()), S_OK);
    factory.reset();
    // The factory's lock went with the factory; the live object still holds one.
    EXPECT_EQ(module_lock_count(), before + 1);
    EXPECT_EQ(qmcom::can_unload_now(), S_FALSE);
    s.reset();
    EXPECT_EQ(module_lock_count(), before);
    // S_OK only when no lock is left, which depends on locks held outside this test.
    EXPECT_EQ(qmcom::can_unload_now(), before == 0 ? S_OK : S_FALSE);

    com_ptr<IUnknown> other;
    // An interface id given in place of a class id is refused.
    EXPECT_EQ(qmcom::get_class_object(qmcom::IID_IService, IID_IClassFactory, other.out()), CLASS_E_CLASSNOTAVAILABLE);
}

TEST_F(QuillmapService, TheObjectAnswersForItsThreeInterfacesOnly)
{
    auto s = make_service();
    com_ptr<IUnknown> unknown;
    com_ptr<IDispatch> dispatch;
    com_ptr<IUnknown> factory;
    ASSERT_EQ(s->QueryInterface(IID_IUnknown, unknown.out()), S_OK);
    ASSERT_EQ(s->QueryInterface(IID_IDispatch, dispatch.out()), S_OK);
    EXPECT_EQ(static_cast<void*>(unknown.get()), static_cast<void*>(s.get()));
    EXPECT_EQ(s->QueryInterface(IID_IClassFactory, factory.out()), E_NOINTERFACE);
    EXPECT_FALSE(factory);
    // One count for the object, whichever interface takes or drops a reference.
    EXPECT_EQ(s->AddRef(), 4u);
    EXPECT_EQ(dispatch->Release(), 3u);
    unknown.reset();
    // Dropping dispatch and unknown left one reference from s; this AddRef brings it back to two,
    // and the Release returns it to one.
    EXPECT_EQ(s->AddRef(), 3u);
    EXPECT_EQ(s->Release(), 2u);
}

TEST_F(QuillmapService, AnAggregatedObjectCountsOnItsOuterObject)
{
    // A minimal outer object that owns the inner unknown and counts its own references.
    struct outer_object final : IUnknown {
        // Starts at 1 for the stack object itself.
        ULONG refs = 1;
        IUnknown* inner = nullptr;
        HRESULT QueryInterface(const GUID& iid, void** out) override
        {
            if (iid == IID_IUnknown) {
                *out = this;
                AddRef();
                return S_OK;
            }
            // Every other interface is asked of the inner unknown, which is how IService is found.
            return inner->QueryInterface(iid, out);
        }
        ULONG AddRef() override { return ++refs; }
        // Never deletes: the object lives on the stack.
        ULONG Release() override { return --refs; }
    } outer;

    com_ptr<IClassFactory> factory;
    ASSERT_EQ(qmcom::get_class_object(qmcom::CLSID_Service, IID_IClassFactory, factory.out()), S_OK);
    void* refused = reinterpret_cast<void*>(1);
    // An outer object may only ask for IUnknown. Asking for IService fails and clears the out
    // pointer.
    EXPECT_EQ(factory->CreateInstance(&outer, qmcom::IID_IService, &refused), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(refused, nullptr);
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);

    IService* service = nullptr;
    ASSERT_EQ(outer.QueryInterface(qmcom::IID_IService, reinterpret_cast<void**>(&service)), S_OK);
    // refs went from 1 to 2: the inner object counts on the outer one.
    EXPECT_EQ(outer.refs, 2u) << "the reference went to the outer object";
    IUnknown* identity = nullptr;
    ASSERT_EQ(service->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, &outer) << "the outer object's identity";
    identity->Release();
    ULONG code = 1;
    ASSERT_EQ(service->UnmountDrive(nullptr, &code), S_OK);
    EXPECT_EQ(code, 0u) << "same behaviour inside the aggregate";
    service->Release();
    EXPECT_EQ(outer.refs, 1u);
    // Only this release reaches the inner object's own count. Since UnmountDrive started the
    // library, it shuts down once here.
    outer.inner->Release();
    EXPECT_EQ(api().shutdowns, 1);
}

} // namespace

namespace {

using namespace comtest;

TEST_F(QuillmapService, ObjectsOnSeveralThreadsKeepTheLibraryStartedWhileAnyHoldsIt)
{
    // 8 threads each make 5 objects in turn and call 200 times through each, so starts and
    // shutdowns overlap across threads.
    constexpr int threads = 8, calls = 200;
    std::atomic<int> not_started { 0 };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int round = 0; round < 5; ++round) {
                auto s = make_service();
                for (int i = 0; i < calls; ++i) {
                    ULONG code = 0;
                    s->UnmountDrive(nullptr, &code);
                    // A non-zero code means a call found the library not started.
                    if (code != 0) ++not_started;
                }
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(not_started.load(), 0) << "no object saw the library shut down under it";
    // Checked after every thread has joined and every object is gone.
    EXPECT_FALSE(api().started) << "the last object shut it down";
}

} // namespace
