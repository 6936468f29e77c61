#include "ImageLoader.h"

#include "Table.h"

#include <cstring>
#include <memory>
#include <new>

ImageLoader* ImageLoader::m_pinstance = nullptr;

int IsLittleEndian()
{
    const short one = 1;
    char first;
    std::memcpy (&first, &one, 1);
    return first == 1 ? 1 : 0;
}

void ByteShift (char* bytes, int count)
{
    for (int i = 0; i < count / 2; ++i)
        std::swap (bytes[i], bytes[count - 1 - i]);
}

short LittleEndian16 (short value)
{
    if (! IsLittleEndian())
        ByteShift (reinterpret_cast<char*> (&value), 2);
    return value;
}

int LittleEndian32 (int value)
{
    if (! IsLittleEndian())
        ByteShift (reinterpret_cast<char*> (&value), 4);
    return value;
}

ImageLoader::ImageLoader()
{
    for (unsigned int id = 0; id < (unsigned int) numImages; ++id)
        Load (id, &m_image[id]);
}

ImageLoader::~ImageLoader()
{
    for (auto*& image : m_image)
    {
        delete image;     // gives the cache its reference back
        image = nullptr;
    }
}

void ImageLoader::createInstance()
{
    if (m_pinstance == nullptr)
        m_pinstance = new ImageLoader();
}

ImageLoader* ImageLoader::getInstance()
{
    if (m_pinstance == nullptr)
        createInstance();
    return m_pinstance;
}

void ImageLoader::releaseInstance()
{
    delete m_pinstance;
    m_pinstance = nullptr;
}

juce::Image* ImageLoader::getImage (unsigned int id) const
{
    return id < (unsigned int) numImages ? m_image[id] : nullptr;
}

void ImageLoader::Load (unsigned int id, juce::Image** out)
{
    *out = nullptr;
    if (id >= (unsigned int) numImages)
        return;

    const char* data = *pimageList[id].pointer;
    const int size = *pimageList[id].length;

    auto image = juce::ImageCache::getFromMemory (data, size);
    if (! image.isValid())
    {
        image = readBitmap (data, size);
        if (image.isValid())
            juce::ImageCache::addImageToCache (image, (juce::int64) reinterpret_cast<juce::pointer_sized_int> (data));
    }

    if (image.isValid())
        *out = new juce::Image (image);
}

juce::Image ImageLoader::readBitmap (const void* data, int size)
{
    if (data == nullptr || size < 54)
        return {};

    // The pixel work happens on a copy; the embedded bytes stay as they are.
    std::unique_ptr<char[]> copy (new (std::nothrow) char[(size_t) size]);
    if (copy == nullptr)
        return {};
    std::memcpy (copy.get(), data, (size_t) size);
    char* b = copy.get();

    if (b[0] != 'B' || b[1] != 'M')
        return {};

    short bits;
    std::memcpy (&bits, b + 28, 2);
    bits = LittleEndian16 (bits);
    if (bits != 24 && bits != 32)
        return {};

    int width, height;
    std::memcpy (&width, b + 18, 4);
    std::memcpy (&height, b + 22, 4);
    width = LittleEndian32 (width);
    height = LittleEndian32 (height);
    if (width <= 0 || height <= 0)
        return {};

    const int bytesPerPixel = bits / 8;
    const juce::int64 stride = ((juce::int64) width * bytesPerPixel + 3) / 4 * 4;
    // Compared by division: width and height come from the file and their
    // product can exceed any integer.
    if (stride > (juce::int64) (size - 54) / height)
        return {};

    juce::Image image (bits == 24 ? juce::Image::RGB : juce::Image::ARGB, width, height, true);
    juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);

    for (int row = 0; row < height; ++row)
    {
        char* source = b + 54 + stride * row;
        for (int x = 0; x < width; ++x)
        {
            // Blue, green, red (, alpha) becomes (alpha,) red, green, blue.
            auto* p = reinterpret_cast<unsigned char*> (source + x * bytesPerPixel);
            ByteShift (reinterpret_cast<char*> (p), bytesPerPixel);
            const auto colour = bits == 24 ? juce::Colour (p[0], p[1], p[2])
                                           : juce::Colour (p[1], p[2], p[3], p[0]);
            // The file stores the bottom row first.
            pixels.setPixelColour (x, height - 1 - row, colour);
        }
    }
    return image;
}
