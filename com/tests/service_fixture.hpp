/*
 * Builds Quillmap.Service objects through the library's class factory, calls members late-bound
 * through IDispatch, and resets the fake client library around each test. make_service goes from
 * the class object to an instance, and invoke turns a name and an argument list into a
 * GetIDsOfNames and Invoke pair.
 */
#pragma once
// Quillmap.Service objects made by the library's class factory, over the tests' own client library.

#include "com/qmcom/class_object.hpp"
#include "com/qmcom/ids.hpp"
#include "com/qmcom/iservice.hpp"
#include "com/runtime/dispatch.hpp"
#include "com/tests/fake_qmapi.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace comtest {

using namespace com;
using qmcom::IService;

// Uses no outer object. A failing step is recorded as a non-fatal test failure and leaves the
// returned pointer empty, so callers check it before use.
inline com_ptr<IService> make_service()
{
    com_ptr<IClassFactory> factory;
    EXPECT_EQ(qmcom::get_class_object(qmcom::CLSID_Service, IID_IClassFactory, factory.out()), S_OK);
    com_ptr<IService> service;
    if (factory) {
        EXPECT_EQ(factory->CreateInstance(nullptr, qmcom::IID_IService, service.out()), S_OK);
    }
    return service;
}

// Calls a member by name with the arguments in their declared order; the result goes to *result.
struct call_outcome {
    HRESULT hr = S_OK;
    // Preset to all ones so a test can tell whether Invoke wrote an argument position.
    UINT arg_error = ~0u;
    HRESULT scode = S_OK;
};

inline call_outcome invoke(IDispatch* object, const char16_t* name, std::vector<VARIANT> args, VARIANT* result,
                           WORD flags = DISPATCH_METHOD, bool with_exception = true)
{
    call_outcome out;
    OLECHAR* names[] = { const_cast<OLECHAR*>(name) };
    DISPID id = DISPID_UNKNOWN;
    out.hr = object->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (failed(out.hr)) return out;
    // Invoke expects arguments last-first, so a call given (a, b) passes {b, a}.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    const bool is_put = flags & DISPATCH_PROPERTYPUT;
    // A property put must name DISPID_PROPERTYPUT as its one named argument; other calls pass
    // none.
    DISPPARAMS params { reversed.data(), is_put ? &put : nullptr, static_cast<UINT>(reversed.size()), is_put ? 1u : 0u };
    EXCEPINFO exception;
    out.hr = object->Invoke(id, IID_NULL, 0, flags, &params, result, with_exception ? &exception : nullptr, &out.arg_error);
    out.scode = exception.scode;
    return out;
}

class QuillmapService : public testing::Test {
protected:
    // Reset on both sides so no test sees state left by another, whatever order they run in.
    void SetUp() override { fake_qmapi::reset(); }
    void TearDown() override { fake_qmapi::reset(); }
    fake_qmapi::state& api() { return fake_qmapi::api(); }
};

} // namespace comtest
