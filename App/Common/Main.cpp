#include "Application.h"

int main (int argc, char* argv[])
{
    const int status = Application::run (argc, argv, [] { return new MainComponent(); });
    Application::endBySignal();
    return status;
}
