/*
 * Supplies concrete classes whose creation, reuse and destruction can be watched from outside.
 * Destructors raise counters that belong to the test, so a count can still be read once the object
 * is gone. An owner hands out items from its pool when it has any and makes new ones otherwise; a
 * returned item goes back through recycle() and waits there until it is issued again or the owner
 * ends. The free functions at the end read an object's reference counts directly.
 */
#pragma once

// Small classes over the object-model templates for the object-model tests:
// an ordinary object whose destructor records, an owner with a pool of
// managed items, a factory and an in-memory settings provider.

#include <atomic>
#include <map>
#include <stdexcept>
#include <vector>

#include "engine/FactoryImpl.h"
#include "engine/ManagedRefCountedImpl.h"
#include "engine/ObjectBlock.h"
#include "engine/RefCountedImpl.h"
#include "engine/SpinLock.h"
#include "lumk/Settings.h"

namespace ovrin_test {

class ITestObject : public lumk::IObject {
public:
    // The interfaces here carry different ids, so a lookup by id can tell them apart.
    static constexpr uint32_t kTypeId = 0x00004554;
    virtual bool alive() const = 0;

protected:
    // Protected and not virtual: deleting through the interface pointer does not compile, which
    // leaves the end of life to the reference counts.
    ~ITestObject() = default;
};

// Counts its destructions and marks itself dead, so a weak holder can see
// whether what it reached was destroyed.
class TestObject final : public lumk::PublicObjectImpl<ITestObject> {
public:
    explicit TestObject(std::atomic<int>* destroyed) : m_destroyed(destroyed) {}
    ~TestObject() override {
        // The flag falls before the counter rises, so a thread that sees the new count cannot find
        // the object still marked alive.
        m_alive.store(false);
        if (m_destroyed) m_destroyed->fetch_add(1);
    }
    bool alive() const override { return m_alive.load(); }

private:
    // Not owned and may be null; when given, it has to outlive the object.
    std::atomic<int>* m_destroyed;
    std::atomic<bool> m_alive{true};
};

class ThrowingObject final : public lumk::PublicObjectImpl<ITestObject> {
public:
    // Bases and members are complete when the body throws, so C++ destroys them but does not run
    // this class's own destructor. The 64 characters are more than common string implementations
    // hold in place, so the member owns heap memory that a leak check can notice.
    explicit ThrowingObject(int) : m_member(64, 'x') { throw std::runtime_error("constructor failed"); }
    bool alive() const override { return true; }

private:
    std::string m_member;  // built before the throw, so its memory must go too
};

class TestOwner;

class ITestItem : public lumk::IObject {
public:
    static constexpr uint32_t kTypeId = 0x00014554;
    // The owner, retained for the caller, or null when it has ended.
    virtual TestOwner* getOwner() = 0;

protected:
    ~ITestItem() = default;
};

class ITestOwner : public lumk::IObject {
public:
    static constexpr uint32_t kTypeId = 0x00024554;

protected:
    ~ITestOwner() = default;
};

class TestItem final : public lumk::ManagedPublicObjectImpl<ITestItem, TestOwner> {
public:
    TestItem(TestOwner* owner, std::atomic<int>* destroyed)
        : lumk::ManagedPublicObjectImpl<ITestItem, TestOwner>(owner), m_destroyed(destroyed) {}
    ~TestItem() override {
        if (m_destroyed) m_destroyed->fetch_add(1);
    }
    // detach() passes the locked reference on to the caller, who must release it. Returning the
    // bare pointer would let the temporary holder drop that reference first.
    TestOwner* getOwner() override { return lockOwner().detach(); }

private:
    std::atomic<int>* m_destroyed;
};

// Pools every item handed back while it lives; frees the pool when it ends.
class TestOwner final : public lumk::PublicObjectImpl<ITestOwner> {
public:
    using Item = lumk::ManagedRefCountedImpl<ITestItem, TestOwner>;

    TestOwner(std::atomic<int>* ownerDestroyed, std::atomic<int>* itemsDestroyed)
        : m_ownerDestroyed(ownerDestroyed), m_itemsDestroyed(itemsDestroyed) {}
    ~TestOwner() override {
        // Pooled items are no longer in use, so they are destroyed directly, without going through
        // a release that might hand them back. Items still held elsewhere are not in the pool and
        // are not touched. The items are counted before the owner.
        for (Item* item : m_pool) lumk::destroyAndFree(item);
        if (m_ownerDestroyed) m_ownerDestroyed->fetch_add(1);
    }

    ITestItem* createItem() {
        {
            // The inner block ends the lock before a new item is created, so no other thread spins
            // during an allocation.
            lumk::SpinLockGuard<std::vector<Item*>> pool(&m_pool, &m_lock);
            if (!pool->empty()) {
                Item* item = pool->back();
                pool->pop_back();
                // A pooled item must be tied to its owner again before anyone gets it.
                item->reissue(this);
                return item;
            }
        }
        // Counts new objects only: creating, returning and creating again leaves this at 1.
        m_created.fetch_add(1);
        return lumk::createObject<TestItem>(this, m_itemsDestroyed);
    }

    void recycle(Item* item) {
        // Raised before the item enters the pool, so recycled() can briefly run ahead of pooled().
        m_recycled.fetch_add(1);
        lumk::SpinLockGuard<std::vector<Item*>> pool(&m_pool, &m_lock);
        pool->push_back(item);
    }

    size_t pooled() {
        lumk::SpinLockGuard<std::vector<Item*>> pool(&m_pool, &m_lock);
        return pool->size();
    }
    int recycled() const { return m_recycled.load(); }
    int created() const { return m_created.load(); }

private:
    std::atomic<int>* m_ownerDestroyed;
    std::atomic<int>* m_itemsDestroyed;
    // Guards m_pool while the owner is in use; the counters are atomic and need no lock.
    lumk::SpinLock m_lock;
    std::vector<Item*> m_pool;
    std::atomic<int> m_recycled{0};
    std::atomic<int> m_created{0};
};

class ITestFactory : public lumk::IFactoryObject {
public:
    static constexpr uint32_t kTypeId = 0x00034554;

protected:
    ~ITestFactory() = default;
};

// Adds nothing of its own, so tests see the template's behaviour.
class TestFactory final : public lumk::FactoryImpl<ITestFactory> {};

// An in-memory provider, enough to watch reference counts and the helpers.
class TestProvider final : public lumk::PublicObjectImpl<lumk::ISettingsProvider> {
public:
    explicit TestProvider(std::atomic<int>* destroyed = nullptr) : m_destroyed(destroyed) {}
    ~TestProvider() override {
        if (m_destroyed) m_destroyed->fetch_add(1);
    }
    const char* getDefaultPath() override { return ""; }
    bool load(const char*) override { return false; }
    bool save(const char*) override { return false; }
    void clear() override { m_entries.clear(); }
    bool isEmpty() override { return m_entries.empty(); }
    // Indexing creates a missing entry, so a description may exist before its value, and setting
    // either one keeps the other.
    void setDescription(const lumk::Key& key, const std::string& d) override { m_entries[key].description = d; }
    // This override would hide other overloads of the same name in the base, hence the
    // using-declaration below.
    void setValue(const lumk::Key& key, const lumk::Value& v) override { m_entries[key].value = v; }
    void setEntry(const lumk::Key& key, const lumk::Entry& e) override { m_entries[key] = e; }
    lumk::Entry getEntry(const lumk::Key& key) override {
        // Uses find() because indexing would insert the key and make isEmpty() false after a mere
        // lookup.
        const auto it = m_entries.find(key);
        return it == m_entries.end() ? lumk::Entry() : it->second;
    }
    using lumk::ISettingsProvider::setValue;

private:
    std::atomic<int>* m_destroyed;
    std::map<lumk::Key, lumk::Entry> m_entries;
};

// A snapshot: another thread holding a reference can change the count right after the load.
inline int32_t strongCount(const void* object) { return lumk::countsOf(object)->strong.load(); }
inline int32_t weakCount(const void* object) { return lumk::countsOf(object)->weak.load(); }

}  // namespace ovrin_test
