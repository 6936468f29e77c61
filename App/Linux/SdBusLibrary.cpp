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
            ok = find (handle, "sd_bus_open_system", functions.open_system)
              && find (handle, "sd_bus_close_unref", functions.close_unref)
              && find (handle, "sd_bus_is_open", functions.is_open)
              && find (handle, "sd_bus_get_fd", functions.get_fd)
              && find (handle, "sd_bus_get_events", functions.get_events)
              && find (handle, "sd_bus_get_timeout", functions.get_timeout)
              && find (handle, "sd_bus_process", functions.process)
              && find (handle, "sd_bus_call_async", functions.call_async)
              && find (handle, "sd_bus_slot_unref", functions.slot_unref)
              && find (handle, "sd_bus_message_new_method_call", functions.message_new_method_call)
              && find (handle, "sd_bus_message_append", functions.message_append)
              && find (handle, "sd_bus_message_read", functions.message_read)
              && find (handle, "sd_bus_message_get_error", functions.message_get_error)
              && find (handle, "sd_bus_message_unref", functions.message_unref);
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
