// The tool's input: the POR text of a file or of the command line, parsed by
// the text notation reader, which echoes "Interpret trace: " and the
// statements it reads to standard output.
//
// Threading: the main thread.
#pragma once

#include <memory>

#include "enterprise/common/dml/tools/objpatcher/command_line.h"
#include "enterprise/common/por/unit_factory.h"

namespace Objpatcher {

// The parsed unit, built by `factory`. Errors of the file read and of the
// parse are thrown; a folder given as the file throws the reader's error
// (file_io.h), code 1 "Cannot read from file '<path>'", caused by the file
// layer's 0x40007 naming the folder's path (parameter "path") with the POSIX
// cause EISDIR ("Is a directory"). A text that closes no unit throws 0xFA000B (the commands
// need an object), saying why: that the input is empty (no statement), that
// it has an End too many (the number of the statement that closes no unit,
// when every unit opened is closed), or else that it ends before its unit is
// complete, with the statements read and the units still open.
std::shared_ptr<Por::Construction::Unit> ReadInput(const InputChoice& input,
                                                   const Por::Construction::UnitFactory& factory);

} // namespace Objpatcher
