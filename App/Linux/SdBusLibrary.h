#pragma once

#include <systemd/sd-bus.h>

#include <string>

// The part of libsystemd's sd-bus that the sleep lock uses, opened at the
// first update rather than linked: linked, libsystemd and what it brings
// (libgcrypt, libgpg-error, libzstd, liblzma, liblz4, libcap) are mapped from
// the program's start, about 0.8 MiB of resident memory on a first screen
// that never needs them. The package depends on libsystemd0 itself.
struct SdBusLibrary
{
    decltype (&::sd_bus_open_system) open_system;
    decltype (&::sd_bus_close_unref) close_unref;
    decltype (&::sd_bus_is_open) is_open;
    decltype (&::sd_bus_get_fd) get_fd;
    decltype (&::sd_bus_get_events) get_events;
    decltype (&::sd_bus_get_timeout) get_timeout;
    decltype (&::sd_bus_process) process;
    decltype (&::sd_bus_call_async) call_async;
    decltype (&::sd_bus_slot_unref) slot_unref;
    decltype (&::sd_bus_message_new_method_call) message_new_method_call;
    decltype (&::sd_bus_message_append) message_append;
    decltype (&::sd_bus_message_read) message_read;
    decltype (&::sd_bus_message_get_error) message_get_error;
    decltype (&::sd_bus_message_unref) message_unref;

    // The library, opened on the first call from any thread and kept; null,
    // with why it could not be opened, when it cannot.
    static const SdBusLibrary* get (std::string& why);
};
