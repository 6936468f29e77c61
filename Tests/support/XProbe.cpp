// zqd-xprobe: what the window tests do to a real X window that xdotool cannot.
//   zqd-xprobe atoms                makes the atoms a window manager would have made: a
//                                   window announces WM_DELETE_WINDOW only where they exist
//   zqd-xprobe close WINDOW         sends WM_DELETE_WINDOW, as a window manager's close button does
//   zqd-xprobe snap WINDOW FILE     writes the window's pixels as FILE (.png, or .ppm for scripts)
// WINDOW is an X window id, as xdotool prints it.
#include <juce_graphics/juce_graphics.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace
{
    int sendClose (Display* display, Window window)
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent (display, window, False, NoEventMask, &event);
        XSync (display, False);
        return 0;
    }

    int snap (Display* display, Window window, const char* path)
    {
        XWindowAttributes attributes {};
        if (! XGetWindowAttributes (display, window, &attributes))
            return 1;
        XImage* image = XGetImage (display, window, 0, 0, (unsigned) attributes.width, (unsigned) attributes.height,
                                   AllPlanes, ZPixmap);
        if (image == nullptr)
            return 1;

        const int w = attributes.width, h = attributes.height;
        auto pixel = [&] (int x, int y)
        {
            const unsigned long p = XGetPixel (image, x, y);
            return juce::Colour ((juce::uint8) ((p & image->red_mask) >> 16), (juce::uint8) ((p & image->green_mask) >> 8),
                                 (juce::uint8) (p & image->blue_mask));
        };

        int result = 0;
        if (juce::String (path).endsWithIgnoreCase (".ppm"))
        {
            std::ofstream out (path, std::ios::binary);
            out << "P6\n" << w << " " << h << "\n255\n";
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                {
                    const auto c = pixel (x, y);
                    const char rgb[3] = { (char) c.getRed(), (char) c.getGreen(), (char) c.getBlue() };
                    out.write (rgb, 3);
                }
            result = out.good() ? 0 : 1;
        }
        else
        {
            juce::Image picture (juce::Image::RGB, w, h, false);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    picture.setPixelAt (x, y, pixel (x, y));
            const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (path));
            file.deleteFile();
            juce::FileOutputStream out (file);
            result = out.openedOk() && juce::PNGImageFormat().writeImageToStream (picture, out) ? 0 : 1;
        }
        XDestroyImage (image);
        return result;
    }
}

int main (int argc, char* argv[])
{
    const std::string command = argc > 1 ? argv[1] : "";
    const int needed = command == "atoms" ? 2 : command == "close" ? 3 : command == "snap" ? 4 : -1;
    if (needed < 0 || argc != needed)
    {
        std::fprintf (stderr, "usage: zqd-xprobe atoms | close WINDOW | snap WINDOW FILE\n");
        return 2;
    }
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
    {
        std::fprintf (stderr, "zqd-xprobe: no display\n");
        return 1;
    }

    int result = 0;
    if (command == "atoms")
    {
        for (const char* name : { "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING" })
            XInternAtom (display, name, False);
        XSync (display, False);
    }
    else
    {
        const auto window = (Window) std::strtoul (argv[2], nullptr, 0);
        result = command == "close" ? sendClose (display, window) : snap (display, window, argv[3]);
    }
    XCloseDisplay (display);
    return result;
}
