#pragma once
// The object plumbing of an in-process server. A class T implements its interfaces but not the
// three IUnknown methods, and offers
//     IUnknown* find_interface(const GUID& iid)   // the interface pointer, or nullptr
// for each of its interfaces, IUnknown (its identity) included. com_object<T> makes a stand-alone object of it,
// aggregated_object<T> one that lives inside an outer object and delegates its identity and
// reference count to it, and class_factory<T> hands out either.

#include "com/runtime/interfaces.hpp"
#include "com/runtime/module_lock.hpp"

#include <atomic>
#include <new>

namespace com {

// Base implements the interface; the reference count lives here, and the last Release deletes the
// most derived object, Derived.
template <class Base, class Derived>
class self_counted : public Base {
public:
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override
    {
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

protected:
    ~self_counted() = default;

private:
    std::atomic<ULONG> refs_ { 0 };
};

// Hands out p (AddRef'd) when it is not null.
inline HRESULT hand_out(IUnknown* p, void** out)
{
    *out = p;
    if (!p) return E_NOINTERFACE;
    p->AddRef();
    return S_OK;
}

template <class T>
class com_object final : public self_counted<T, com_object<T>> {
public:
    HRESULT QueryInterface(const GUID& iid, void** out) override
    {
        if (!out) return E_POINTER;
        return hand_out(this->find_interface(iid), out);
    }
};

// The aggregated object's interfaces: every IUnknown call goes to the outer object.
template <class T>
class contained_object final : public T {
public:
    explicit contained_object(IUnknown* outer) : outer_(outer) {}
    HRESULT QueryInterface(const GUID& iid, void** out) override { return outer_->QueryInterface(iid, out); }
    ULONG AddRef() override { return outer_->AddRef(); }
    ULONG Release() override { return outer_->Release(); }

private:
    IUnknown* outer_; // not counted: the outer object owns us
};

// The inner, non-delegating unknown that the outer object holds.
template <class T>
class aggregated_object final : public self_counted<IUnknown, aggregated_object<T>> {
public:
    explicit aggregated_object(IUnknown* outer) : inner_(outer) {}
    HRESULT QueryInterface(const GUID& iid, void** out) override
    {
        if (!out) return E_POINTER;
        // Any other interface counts on the outer object, as the aggregation rules ask.
        return hand_out(iid == IID_IUnknown ? static_cast<IUnknown*>(this) : inner_.find_interface(iid), out);
    }

private:
    contained_object<T> inner_;
};

template <class T>
class class_factory final : public self_counted<IClassFactory, class_factory<T>> {
public:
    class_factory() { module_lock(); }
    class_factory(const class_factory&) = delete;
    class_factory& operator=(const class_factory&) = delete;

    HRESULT QueryInterface(const GUID& iid, void** out) override
    {
        if (!out) return E_POINTER;
        const bool known = iid == IID_IUnknown || iid == IID_IClassFactory;
        return hand_out(known ? static_cast<IClassFactory*>(this) : nullptr, out);
    }

    HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        // An aggregated object hands its outer object the inner unknown, and nothing else.
        if (outer && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
        IUnknown* object = outer ? static_cast<IUnknown*>(new (std::nothrow) aggregated_object<T>(outer))
                                 : static_cast<IUnknown*>(new (std::nothrow) com_object<T>);
        if (!object) return E_OUTOFMEMORY;
        object->AddRef();
        const HRESULT h = object->QueryInterface(iid, out);
        object->Release();
        return h;
    }

    HRESULT LockServer(std::int32_t lock) override
    {
        if (lock) module_lock();
        else module_unlock();
        return S_OK;
    }

    ~class_factory() { module_unlock(); }
};

} // namespace com
