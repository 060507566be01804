#pragma once
// The base interfaces as abstract classes of pure virtual functions only and no virtual destructor:
// under the Itanium C++ ABI their vtable slots then come in declaration order, the binary layout
// every client of these interfaces relies on. Objects are destroyed by their own Release.

#include "com/runtime/guid.hpp"
#include "com/runtime/hresult.hpp"
#include "com/runtime/variant.hpp"

#include <utility>

namespace com {

struct ITypeInfo;

struct IUnknown {
    virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) = 0;
    virtual HRESULT LockServer(std::int32_t lock) = 0;

protected:
    ~IClassFactory() = default;
};

inline constexpr WORD DISPATCH_METHOD = 1;
inline constexpr WORD DISPATCH_PROPERTYGET = 2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 8;
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;

// Arguments of Invoke, the last one first.
struct DISPPARAMS {
    VARIANT* args = nullptr;
    DISPID* named_ids = nullptr;
    UINT count = 0;
    UINT named_count = 0;
};

struct EXCEPINFO {
    WORD code = 0;
    WORD reserved = 0;
    BSTR source = nullptr;
    BSTR description = nullptr;
    BSTR help_file = nullptr;
    ULONG help_context = 0;
    void* reserved_ptr = nullptr;
    HRESULT (*deferred_fill)(EXCEPINFO*) = nullptr;
    HRESULT scode = 0;
};

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out) = 0;
    virtual HRESULT GetIDsOfNames(const GUID& iid, OLECHAR** names, UINT count, LCID lcid, DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID id, const GUID& iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* exception, UINT* arg_error) = 0;

protected:
    ~IDispatch() = default;
};

// Holds one reference and releases it.
template <class I>
class com_ptr {
public:
    com_ptr() = default;
    explicit com_ptr(I* adopted) : p_(adopted) {}
    com_ptr(const com_ptr&) = delete;
    com_ptr& operator=(const com_ptr&) = delete;
    com_ptr(com_ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    com_ptr& operator=(com_ptr&& o) noexcept
    {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~com_ptr() { reset(); }

    void reset()
    {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    I* get() const { return p_; }
    I* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out parameters: releases what is held and hands the slot out.
    void** out()
    {
        reset();
        return reinterpret_cast<void**>(&p_);
    }

private:
    I* p_ = nullptr;
};

} // namespace com
