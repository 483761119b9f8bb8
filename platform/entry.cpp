// The process entry on POSIX: the system's entry point takes wide arguments.
#include "platform/layer.h"

int main(int argc, char** argv) {
    // What an instance leaves behind comes to us, not to init: the layer
    // reaps it, and the stop can end it (see processes.cpp).
    layer::becomeChildSubreaper();
    // The wide arguments live as long as the process, like the C runtime's.
    static std::vector<std::u16string> texts;
    static std::vector<WCHAR*> wideArgv;
    texts.reserve((size_t)argc);
    for (int i = 0; i < argc; ++i) texts.push_back(layer::fromAcp(argv[i], strlen(argv[i])));
    for (std::u16string& text : texts) wideArgv.push_back(&text[0]);
    wideArgv.push_back(nullptr);
    return wmain(argc, wideArgv.data());
}
