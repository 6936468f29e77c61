#include "SdBusLibrary.h"

#include <dlfcn.h>

namespace
{
    struct Loaded
    {
        SdBusLibrary functions {};
        bool ok = false;
        std::string why;

        Loaded()
        {
            void* handle = ::dlopen ("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr)
            {
                const char* e = ::dlerror();
                why = e != nullptr ? e : "libsystemd.so.0 cannot be opened";
                return;
            }
            // Each member is named as its function, without the "sd_bus_".
           #define ZQD_FIND(member) find (handle, "sd_bus_" #member, functions.member)
            ok = ZQD_FIND (open_system) && ZQD_FIND (close_unref) && ZQD_FIND (is_open) && ZQD_FIND (get_fd)
              && ZQD_FIND (get_events) && ZQD_FIND (get_timeout) && ZQD_FIND (process) && ZQD_FIND (call_async)
              && ZQD_FIND (slot_unref) && ZQD_FIND (message_new_method_call) && ZQD_FIND (message_append)
              && ZQD_FIND (message_read) && ZQD_FIND (message_get_error) && ZQD_FIND (message_unref);
           #undef ZQD_FIND
            // Kept open either way: nothing of it is unloaded while the program runs.
        }

        template <typename Function>
        bool find (void* handle, const char* name, Function& into)
        {
            into = reinterpret_cast<Function> (::dlsym (handle, name));
            if (into == nullptr)
                why = std::string ("libsystemd.so.0 has no ") + name;
            return into != nullptr;
        }
    };
}

const SdBusLibrary* SdBusLibrary::get (std::string& why)
{
    static const Loaded loaded;
    why = loaded.why;
    return loaded.ok ? &loaded.functions : nullptr;
}
