// The real libqmcom.so registered, found by its ProgID, loaded and called by name, with no service
// installed: the client library cannot start, and the object says so in its results.

#include "api/qmapi.h"
#include "com/runtime/activation.hpp"
#include "com/tests/temp_root.hpp"

#include <dlfcn.h>

namespace {

using namespace com;

class ComActivation : public comtest::temp_root_test {
protected:
    // Loads the library and runs its own DllRegisterServer, so every test begins with the class
    // registered; the assertions end setup at the first missing export or failed registration.
    void SetUp() override
    {
        temp_root_test::SetUp();
        library_ = ::dlopen(QM_QMCOM, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << ::dlerror();
        auto reg = reinterpret_cast<HRESULT (*)()>(::dlsym(library_, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        can_unload_ = reinterpret_cast<HRESULT (*)()>(::dlsym(library_, "DllCanUnloadNow"));
        ASSERT_NE(can_unload_, nullptr);
    }
    void TearDown() override
    {
        // library_ stays null when dlopen failed, and then dlclose is skipped; the base teardown
        // runs last, after the library is released.
        if (library_) ::dlclose(library_);
        temp_root_test::TearDown();
    }
    void* library_ = nullptr;
    HRESULT (*can_unload_)() = nullptr;
};

TEST_F(ComActivation, TheProgIdLeadsToTheLibraryAndItsObject)
{
    GUID clsid;
    ASSERT_EQ(clsid_from_progid("Quillmap.Service", &clsid), S_OK);
    com_ptr<IDispatch> object;
    ASSERT_EQ(create_instance(clsid, nullptr, IID_IDispatch, object.out()), S_OK);
    // DllCanUnloadNow gives S_FALSE while any object is alive and S_OK once the last one is
    // released.
    EXPECT_EQ(can_unload_(), S_FALSE) << "a live object holds the library";

    OLECHAR* names[] = { const_cast<OLECHAR*>(u"UnmountDrive") };
    DISPID id = 0;
    ASSERT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    variant letter = variant::from_bstr(u"X");
    DISPPARAMS params { letter.get(), nullptr, 1, 0 };
    variant result;
    ASSERT_EQ(object->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result.get(), nullptr, nullptr), S_OK);
    ASSERT_EQ(result->vt, VT_UI4);
    EXPECT_EQ(static_cast<std::int32_t>(result->ui4), ResultServiceNotFound) << "the library's start-up code: no service is installed";

    OLECHAR* list[] = { const_cast<OLECHAR*>(u"DrivesList") };
    ASSERT_EQ(object->GetIDsOfNames(IID_NULL, list, 1, 0, &id), S_OK);
    DISPPARAMS none {};
    EXCEPINFO exception;
    // A failing property get returns DISP_E_EXCEPTION, and the member's own code is carried in the
    // scode field of the EXCEPINFO.
    EXPECT_EQ(object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, result.get(), &exception, nullptr),
              DISP_E_EXCEPTION);
    EXPECT_EQ(exception.scode, E_FAIL);

    object.reset();
    EXPECT_EQ(can_unload_(), S_OK);
    // With no object left, free_unused_libraries may unload the library; the create_instance that
    // follows checks that activation loads it again.
    free_unused_libraries();
    ASSERT_EQ(create_instance(clsid, nullptr, IID_IDispatch, object.out()), S_OK) << "loads again after unloading";
}

TEST_F(ComActivation, AClassWhoseLibraryIsGoneIsNotCreated)
{
    auto unreg = reinterpret_cast<HRESULT (*)()>(::dlsym(library_, "DllUnregisterServer"));
    // Unregistering removes both the ProgID mapping and the class entry, so lookup by name fails
    // with CO_E_CLASSSTRING and creation by CLSID fails with REGDB_E_CLASSNOTREG.
    ASSERT_EQ(unreg(), S_OK);
    GUID clsid;
    EXPECT_EQ(clsid_from_progid("Quillmap.Service", &clsid), CO_E_CLASSSTRING);
    void* out = nullptr;
    EXPECT_EQ(create_instance(guid("{F21EE8F7-6A19-48BF-A5F1-3E07985C9F76}"), nullptr, IID_IDispatch, &out),
              REGDB_E_CLASSNOTREG);
}

} // namespace
