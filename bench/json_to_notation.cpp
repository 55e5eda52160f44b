// json_to_notation: writes a JSON document in the POR text notation with the
// same structure and strings (Bench::JsonToNotation tells how):
//   build/opt/bench/json_to_notation IN.json OUT.por
// Prints the count of quote characters it had to replace. notation_bench
// converts bench/corpus/json/ in process with the same function.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/json_notation.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN.json OUT.por\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const std::string json{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    try {
        const Bench::NotationText notation = Bench::JsonToNotation(json);
        std::ofstream out(argv[2], std::ios::binary);
        out.write(notation.text.data(), static_cast<std::streamsize>(notation.text.size()));
        if (!out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
        std::printf("%s: %zu bytes of JSON, %zu of notation, %zu quotes replaced\n", argv[1], json.size(),
                    notation.text.size(), notation.quotesReplaced);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.what());
        return 1;
    }
    return 0;
}
