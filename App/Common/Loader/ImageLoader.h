#pragma once

#include <juce_graphics/juce_graphics.h>

// The pictures compiled into the program, decoded once at start.
class ImageLoader
{
public:
    static void createInstance();
    static ImageLoader* getInstance();
    static void releaseInstance();

    // Borrowed; null for an unknown id or a picture that could not be decoded.
    juce::Image* getImage (unsigned int id) const;
    void Load (unsigned int id, juce::Image** out);

    // The program's own reader for uncompressed 24- and 32-bit Windows bitmaps.
    static juce::Image readBitmap (const void* data, int size);

    virtual ~ImageLoader();

private:
    ImageLoader();

    juce::Image* m_image[1] {};
    static ImageLoader* m_pinstance;
};

short LittleEndian16 (short value);
int LittleEndian32 (int value);
int IsLittleEndian();
void ByteShift (char* bytes, int count);
