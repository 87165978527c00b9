#pragma once
// Any thread: keeps an object listed in its owner's vector for the object's whole life.

#include <algorithm>
#include <mutex>
#include <vector>

namespace orvantix::platform
{

// The owner's mutex guards the list; the object is added on construction and removed on destruction.
template <typename T>
class RegisteredIn
{
public:
    RegisteredIn (std::mutex& ownerLock, std::vector<T*>& ownerList, T* self) : lock (ownerLock), list (ownerList), item (self)
    {
        std::lock_guard<std::mutex> guard (lock);
        list.push_back (item);
    }
    ~RegisteredIn()
    {
        std::lock_guard<std::mutex> guard (lock);
        list.erase (std::remove (list.begin(), list.end(), item), list.end());
    }
    RegisteredIn (const RegisteredIn&) = delete;
    RegisteredIn& operator= (const RegisteredIn&) = delete;

private:
    std::mutex& lock;
    std::vector<T*>& list;
    T* item;
};

} // namespace orvantix::platform
