// A PC file open through the C library, closed when its holder goes.
#ifndef KIPPOLINK_PC_FILE_H
#define KIPPOLINK_PC_FILE_H

#include <cstdio>
#include <memory>

namespace kippo {

struct PcFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Where the close's result matters, close with std::fclose(file.release()).
using PcFile = std::unique_ptr<std::FILE, PcFileCloser>;

} // namespace kippo

#endif
