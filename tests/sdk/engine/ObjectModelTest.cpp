/*
 * Pins down the reference counting that the engine's objects share. createObject places two counts
 * in front of an object: a strong one for retain, release and Ref, and a weak one for WeakRef. The
 * object is destroyed when the strong count reaches 0, while its memory stays as long as weak
 * links remain. Managed items link weakly to their owner, and their last release hands them back
 * to it if it still lives. Further tests cover what factories keep of their settings, value lookup
 * and the spin lock.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/WeakRef.h"
#include "sdk/engine/TestObjects.h"

namespace {

using lumk::Ref;
using lumk::WeakRef;
using namespace ovrin_test;

TEST(ObjectModel, CountsThroughRetainAndRelease) {
    std::atomic<int> destroyed{0};
    TestObject* object = lumk::createObject<TestObject>(&destroyed);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->getRefCount(), 1);
    // The strong references together hold one unit of the weak count, so a new object shows 1 here
    // without any WeakRef.
    EXPECT_EQ(weakCount(object), 1);
    EXPECT_EQ(object->retain(), 2);
    EXPECT_EQ(object->getRefCount(), 2);
    EXPECT_EQ(object->retain(), 3);
    EXPECT_EQ(object->release(), 2);
    EXPECT_EQ(object->release(), 1);
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(object->getType(), ITestObject::kTypeId);
    EXPECT_EQ(object->release(), 0);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(ObjectModel, ObjectSitsDirectlyBehindItsCounts) {
    std::atomic<int> destroyed{0};
    TestObject* object = lumk::createObject<TestObject>(&destroyed);
    // The two int32_t just before the object are the strong count, then the weak count; stepping
    // back by 2 lands on the first.
    const auto* counts = reinterpret_cast<const int32_t*>(object) - 2;
    EXPECT_EQ(counts[0], 1);
    EXPECT_EQ(counts[1], 1);
    object->retain();
    EXPECT_EQ(counts[0], 2);
    object->release();
    object->release();
}

TEST(ObjectModel, WeakRefKeepsTheBlockUntilDropped) {
    std::atomic<int> destroyed{0};
    TestObject* object = lumk::createObject<TestObject>(&destroyed);
    WeakRef<TestObject> weak(object);
    // One unit for the strong references together and one for the link.
    EXPECT_EQ(weakCount(object), 2);
    EXPECT_EQ(object->getRefCount(), 1);  // a weak link is no reference

    {
        Ref<TestObject> locked = weak.lockOwner();
        ASSERT_EQ(locked.get(), object);
        EXPECT_EQ(object->getRefCount(), 2);
    }
    EXPECT_EQ(object->release(), 0);
    // Destroyed at once; the counts stay readable while the link exists.
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(strongCount(object), 0);
    // The last release gave up the shared unit; the link's own is left and keeps the memory
    // readable.
    EXPECT_EQ(weakCount(object), 1);
    EXPECT_FALSE(weak.lockOwner());
    EXPECT_EQ(strongCount(object), 0);  // an ended object is never brought back

    weak.drop();  // frees the block (a leak or double free shows under ASan)
    EXPECT_EQ(weak.get(), nullptr);
    EXPECT_FALSE(weak.lockOwner());
}

TEST(ObjectModel, WeakRefSetMovesItsUnit) {
    std::atomic<int> destroyed{0};
    TestObject* a = lumk::createObject<TestObject>(&destroyed);
    TestObject* b = lumk::createObject<TestObject>(&destroyed);
    WeakRef<TestObject> weak;
    weak.set(a);
    // Setting the object already linked must not take a second unit, so the weak count stays at 2.
    weak.set(a);
    EXPECT_EQ(weakCount(a), 2);
    weak.set(b);
    EXPECT_EQ(weakCount(a), 1);
    EXPECT_EQ(weakCount(b), 2);
    // b is destroyed here, but the link's unit still holds its block.
    b->release();
    weak.set(nullptr);  // b's block goes here
    a->release();
    EXPECT_EQ(destroyed.load(), 2);
}

TEST(ObjectModel, ThrowingConstructorFreesTheBlockAndRethrows) {
    EXPECT_THROW(lumk::createObject<ThrowingObject>(1), std::runtime_error);
    // createObject passes the constructor's exception on; this variant answers it with null.
    EXPECT_EQ(lumk::createObjectNoThrow<ThrowingObject>(1), nullptr);
}

TEST(Ref, AdoptAcquireCopyMoveReset) {
    std::atomic<int> destroyed{0};
    TestObject* object = lumk::createObject<TestObject>(&destroyed);
    {
        // adopt takes over the reference that createObject returned, so the count stays at 1,
        // while acquire below adds one of its own.
        Ref<TestObject> adopted = Ref<TestObject>::adopt(object);
        EXPECT_EQ(object->getRefCount(), 1);
        {
            Ref<TestObject> acquired = Ref<TestObject>::acquire(object);
            EXPECT_EQ(object->getRefCount(), 2);
            Ref<TestObject> copy(acquired);
            EXPECT_EQ(object->getRefCount(), 3);
            Ref<TestObject> moved(std::move(copy));
            // A move hands over the reference and empties the source, so the count stays at 3.
            EXPECT_EQ(copy.get(), nullptr);
            EXPECT_EQ(object->getRefCount(), 3);
            moved.reset();
            EXPECT_FALSE(moved);
            EXPECT_EQ(object->getRefCount(), 2);
        }
        EXPECT_EQ(object->getRefCount(), 1);
        EXPECT_TRUE(adopted == object);
        EXPECT_EQ(adopted->getType(), ITestObject::kTypeId);
    }
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_FALSE(Ref<TestObject>::acquire(nullptr));
}

TEST(Ref, AssignmentKeepsCountsRight) {
    std::atomic<int> destroyed{0};
    Ref<TestObject> a = Ref<TestObject>::adopt(lumk::createObject<TestObject>(&destroyed));
    Ref<TestObject> b = Ref<TestObject>::adopt(lumk::createObject<TestObject>(&destroyed));
    TestObject* rawA = a.get();

    Ref<TestObject>& self = a;
    // Releasing the old object before retaining the new one would destroy it here, since a holds
    // the only reference.
    a = self;  // the object already held: no count changes, nothing ends
    EXPECT_EQ(rawA->getRefCount(), 1);
    Ref<TestObject> sameObject = a;
    a = sameObject;
    EXPECT_EQ(rawA->getRefCount(), 2);
    sameObject.reset();

    b = a;  // b's old object ends, a's is shared
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(rawA->getRefCount(), 2);
    b = nullptr;
    EXPECT_EQ(rawA->getRefCount(), 1);

    Ref<TestObject> c = Ref<TestObject>::adopt(lumk::createObject<TestObject>(&destroyed));
    c = std::move(a);  // c's old object ends, the count moves over
    EXPECT_EQ(destroyed.load(), 2);
    EXPECT_EQ(rawA->getRefCount(), 1);

    // detach gives the reference to the caller without lowering the count, so the release below is
    // required to end the object.
    TestObject* detached = c.detach();
    EXPECT_FALSE(c);
    EXPECT_EQ(detached->getRefCount(), 1);
    detached->release();
    EXPECT_EQ(destroyed.load(), 3);
}

TEST(Ref, AsAndConversionRetain) {
    std::atomic<int> destroyed{0};
    Ref<TestObject> object = Ref<TestObject>::adopt(lumk::createObject<TestObject>(&destroyed));
    Ref<lumk::IObject> base = object.as<lumk::IObject>();
    EXPECT_EQ(object->getRefCount(), 2);
    EXPECT_EQ(base.get(), static_cast<lumk::IObject*>(object.get()));
    Ref<TestObject> back = base.as<TestObject>();
    EXPECT_EQ(back.get(), object.get());
    EXPECT_EQ(object->getRefCount(), 3);
    Ref<lumk::IRefCounted> converted(object);
    // object, base, back and converted hold one reference each.
    EXPECT_EQ(object->getRefCount(), 4);
    EXPECT_EQ(Ref<TestObject>().as<lumk::IObject>().get(), nullptr);
}

// Managed objects and their owner.
struct OwnerFixture : ::testing::Test {
    std::atomic<int> ownerDestroyed{0};
    std::atomic<int> itemsDestroyed{0};
    // Declared after the counters because members are initialized in order and their addresses are
    // passed on at once. No TearDown releases the owner, so a test has to do it itself.
    TestOwner* owner = lumk::createObject<TestOwner>(&ownerDestroyed, &itemsDestroyed);
};

TEST_F(OwnerFixture, LastReleaseReturnsTheItemToTheLivingOwner) {
    ITestItem* item = owner->createItem();
    EXPECT_EQ(item->getRefCount(), 1);
    EXPECT_EQ(weakCount(item), 1);
    EXPECT_EQ(weakCount(owner), 2);  // the item's link
    EXPECT_EQ(item->getType(), ITestItem::kTypeId);

    EXPECT_EQ(item->retain(), 2);
    EXPECT_EQ(item->release(), 1);
    EXPECT_EQ(owner->recycled(), 0);
    // The strong count reaches 0, but the item is handed to the owner's pool and not destroyed.
    EXPECT_EQ(item->release(), 0);
    EXPECT_EQ(owner->recycled(), 1);
    EXPECT_EQ(owner->pooled(), 1u);
    EXPECT_EQ(itemsDestroyed.load(), 0);
    EXPECT_EQ(strongCount(item), 0);
    // A pooled item holds not even its own weak unit; both counts have to be 1 again when
    // createItem reissues it.
    EXPECT_EQ(weakCount(item), 0);
    EXPECT_EQ(weakCount(owner), 1);      // the link went with the hand-back
    EXPECT_EQ(owner->getRefCount(), 1);  // the hand-back's reference was given back

    // Reissue: the same object, one reference, linked again.
    ITestItem* again = owner->createItem();
    EXPECT_EQ(again, item);
    EXPECT_EQ(owner->created(), 1);
    EXPECT_EQ(again->getRefCount(), 1);
    EXPECT_EQ(weakCount(again), 1);
    EXPECT_EQ(weakCount(owner), 2);
    // getOwner returns a counted reference or null, so the caller has to release what it gets.
    TestOwner* locked = again->getOwner();
    EXPECT_EQ(locked, owner);
    EXPECT_EQ(owner->getRefCount(), 2);
    locked->release();

    again->release();
    owner->release();  // frees the pooled item
    EXPECT_EQ(ownerDestroyed.load(), 1);
    EXPECT_EQ(itemsDestroyed.load(), 1);
}

TEST_F(OwnerFixture, ItemOutlivingItsOwnerIsFreedNotPooled) {
    ITestItem* item = owner->createItem();
    TestOwner* const ownerAddress = owner;
    EXPECT_EQ(owner->release(), 0);
    EXPECT_EQ(ownerDestroyed.load(), 1);
    // The owner's block stays for the item's link.
    EXPECT_EQ(strongCount(ownerAddress), 0);
    EXPECT_EQ(weakCount(ownerAddress), 1);
    EXPECT_EQ(item->getOwner(), nullptr);
    // Asking for the ended owner must not have raised its strong count.
    EXPECT_EQ(strongCount(ownerAddress), 0);

    EXPECT_EQ(item->release(), 0);  // destroyed and freed, the owner's block too
    EXPECT_EQ(itemsDestroyed.load(), 1);
}

TEST_F(OwnerFixture, ItemsMadeWithoutOwnerAreFreedOnLastRelease) {
    // With no owner to go back to, the last release destroys the item itself.
    TestItem* orphan = lumk::createObject<TestItem>(nullptr, &itemsDestroyed);
    EXPECT_EQ(orphan->getOwner(), nullptr);
    EXPECT_EQ(orphan->release(), 0);
    EXPECT_EQ(itemsDestroyed.load(), 1);
    owner->release();
}

TEST(FactoryImpl, SettingsProviderCounts) {
    std::atomic<int> providersDestroyed{0};
    TestFactory* factory = lumk::createObject<TestFactory>();
    TestProvider* p = lumk::createObject<TestProvider>(&providersDestroyed);
    TestProvider* q = lumk::createObject<TestProvider>(&providersDestroyed);
    EXPECT_EQ(factory->getSettingsProvider(), nullptr);
    EXPECT_EQ(factory->getType(), ITestFactory::kTypeId);

    factory->setSettingsProvider(p);
    EXPECT_EQ(p->getRefCount(), 2);
    EXPECT_EQ(factory->getSettingsProvider(), p);
    EXPECT_EQ(p->getRefCount(), 2);  // the getter lends
    factory->setSettingsProvider(p);
    EXPECT_EQ(p->getRefCount(), 2);

    factory->setSettingsProvider(q);
    EXPECT_EQ(p->getRefCount(), 1);
    EXPECT_EQ(q->getRefCount(), 2);
    factory->setSettingsProvider(nullptr);
    EXPECT_EQ(q->getRefCount(), 1);
    EXPECT_EQ(factory->getSettingsProvider(), nullptr);

    // A provider whose caller let go lives on in the factory.
    factory->setSettingsProvider(p);
    EXPECT_EQ(p->release(), 1);
    // The getter only lends the pointer, so releasing the old provider before retaining the new
    // one would destroy p in the middle of this call.
    factory->setSettingsProvider(factory->getSettingsProvider());  // its only reference
    EXPECT_EQ(providersDestroyed.load(), 0);
    EXPECT_EQ(p->getRefCount(), 1);
    factory->release();  // its destructor releases the provider
    EXPECT_EQ(providersDestroyed.load(), 1);
    q->release();
}

TEST(FactoryImpl, DataDirectoryIsCopied) {
    TestFactory* factory = lumk::createObject<TestFactory>();
    EXPECT_STREQ(factory->getDataDirectory(), "");
    std::string path = "/some/where/with/a/long/enough/path/to/leave/small/string/storage";
    factory->setDataDirectory(path.c_str());
    // Overwrites the caller's buffer in place; a factory that kept only the pointer would now show
    // '#' characters.
    path.assign(path.size(), '#');
    EXPECT_STREQ(factory->getDataDirectory(), "/some/where/with/a/long/enough/path/to/leave/small/string/storage");
    factory->setDataDirectory("");
    EXPECT_STREQ(factory->getDataDirectory(), "");
    // Null clears the directory just as an empty string does.
    factory->setDataDirectory(nullptr);
    EXPECT_STREQ(factory->getDataDirectory(), "");
    factory->release();
}

TEST(SettingsHelpers, GetValueReturnsTheStoredValueOrUndefined) {
    TestProvider* provider = lumk::createObject<TestProvider>();
    provider->setValue("S", "p", lumk::Value::makeFloat(2.5f));
    // Stored under the same key as the value, the description must not replace it.
    provider->setDescription(lumk::Key("S", "p"), "kept apart");
    const lumk::Value v = provider->getValue("S", "p");
    EXPECT_EQ(v.type, lumk::Value::Float1);
    EXPECT_EQ(v.asFloat(), 2.5f);
    EXPECT_EQ(provider->getValue(lumk::Key("S", "missing")).type, lumk::Value::Undefined);
    EXPECT_EQ(provider->getValue("s", "p").type, lumk::Value::Undefined);  // case matters
    provider->release();
}

TEST(SpinLock, GuardsACounter) {
    lumk::SpinLock lock;
    long counter = 0;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // The guard is built and destroyed in each round, so the lock is held for one
                // increment. Without it, concurrent increments could be lost and the total could
                // fall below 4 * 20000 = 80000.
                lumk::SpinLockGuard<long> guard(&counter, &lock);
                ++*guard.get();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, long(kThreads) * kRounds);
    EXPECT_EQ(lock.word.load(), 0);
    {
        // This form guards no data and only takes the lock; word is 1 while it is held and 0 after
        // the guard's destructor.
        lumk::SpinLockGuard<> guard(lock);
        EXPECT_EQ(lock.word.load(), 1);
    }
    EXPECT_EQ(lock.word.load(), 0);
}

}  // namespace
