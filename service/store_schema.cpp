#include "service/store_schema.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Service {

namespace {

// One row of the schema table: its type, name, table name and SQL (absent:
// NULL), and whether its root page is a page of its own.
struct SchemaRow
{
    std::string_view type;
    std::string_view name;
    std::string_view table;
    std::optional<std::string_view> sql;
};

// The rows every build wrote, in the order they were made.
const SchemaRow kStoreRows[] = {
    {"table", "objects", "objects",
     "CREATE TABLE objects( registration INTEGER PRIMARY KEY AUTOINCREMENT, service_code INTEGER NOT NULL,"
     " object_key BLOB NOT NULL, body BLOB NOT NULL, UNIQUE(service_code, object_key))"},
    {"index", "sqlite_autoindex_objects_1", "objects", std::nullopt},
    {"table", "sqlite_sequence", "sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"},
};
// The row the builds from the second on add.
const SchemaRow kOrderIndexRow = {"index", "objects_in_order", "objects",
                                  "CREATE INDEX objects_in_order ON objects(service_code, registration)"};

bool SameRow(const SchemaRow& a, const SchemaRow& b)
{
    return a.type == b.type && a.name == b.name && a.table == b.table && a.sql == b.sql;
}

uint32_t BigEndian16(const uint8_t* bytes)
{
    return uint32_t{bytes[0]} << 8 | bytes[1];
}

uint32_t BigEndian32(const uint8_t* bytes)
{
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// Reads bytes of one cell, never past its end.
class Reader
{
public:
    Reader(const uint8_t* begin, const uint8_t* end) : m_at(begin), m_end(end) {}

    // SQLite's variable-length integer: 1 to 9 bytes, big-endian, 7 bits a
    // byte with the high bit telling that more come, 8 bits in the ninth.
    bool Varint(uint64_t& value)
    {
        value = 0;
        for (int i = 0; i < 9; ++i) {
            if (m_at == m_end)
                return false;
            const uint8_t byte = *m_at++;
            if (i == 8) {
                value = value << 8 | byte;
                return true;
            }
            value = value << 7 | (byte & 0x7f);
            if ((byte & 0x80) == 0)
                return true;
        }
        return false; // not reached
    }
    bool Take(uint64_t size, const uint8_t*& bytes)
    {
        if (size > static_cast<uint64_t>(m_end - m_at))
            return false;
        bytes = m_at;
        m_at += size;
        return true;
    }
    const uint8_t* At() const { return m_at; }

private:
    const uint8_t* m_at;
    const uint8_t* m_end;
};

// The value of one column of a record: its serial type and bytes.
struct Column
{
    uint64_t serialType = 0;
    const uint8_t* bytes = nullptr;
    uint64_t size = 0;
};

// The size of a value of `serialType`; false for the reserved types 10, 11.
bool ValueSize(uint64_t serialType, uint64_t& size)
{
    static constexpr uint8_t kSizes[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
    if (serialType < std::size(kSizes)) {
        size = kSizes[serialType];
        return true;
    }
    if (serialType < 12)
        return false;
    size = (serialType - 12) / 2;
    return true;
}

bool IsText(const Column& column)
{
    return column.serialType >= 13 && column.serialType % 2 == 1;
}

std::string_view Text(const Column& column)
{
    return std::string_view(reinterpret_cast<const char*>(column.bytes), column.size);
}

// An integer column's value (serial types 1 to 6, 8 and 9).
bool Integer(const Column& column, int64_t& value)
{
    if (column.serialType == 8 || column.serialType == 9) {
        value = column.serialType == 8 ? 0 : 1;
        return true;
    }
    if (column.serialType < 1 || column.serialType > 6)
        return false;
    uint64_t bits = 0;
    for (uint64_t i = 0; i < column.size; ++i)
        bits = bits << 8 | column.bytes[i];
    const unsigned width = static_cast<unsigned>(column.size) * 8;
    if (width < 64 && (bits >> (width - 1)) != 0)
        bits |= ~uint64_t{0} << width; // negative
    value = static_cast<int64_t>(bits);
    return true;
}

// The row of the schema table in the cell at `cell` of the page: false when
// the cell is not one of five columns held on the page whole.
bool ReadRow(const uint8_t* cell, const uint8_t* pageEnd, uint32_t usable, SchemaRow& row, int64_t& rootPage)
{
    Reader reader(cell, pageEnd);
    uint64_t payloadSize = 0, rowid = 0;
    if (!reader.Varint(payloadSize) || !reader.Varint(rowid))
        return false;
    // A payload beyond what a leaf holds on its page spills to overflow
    // pages: no row of a store is that long.
    if (payloadSize > usable - 35)
        return false;
    const uint8_t* payload = nullptr;
    if (!reader.Take(payloadSize, payload))
        return false;
    Reader record(payload, payload + payloadSize);
    uint64_t headerSize = 0;
    if (!record.Varint(headerSize) || headerSize > payloadSize)
        return false;
    const uint8_t* const headerEnd = payload + headerSize;
    std::array<Column, 5> columns;
    size_t count = 0;
    uint64_t valuesSize = 0;
    while (record.At() < headerEnd) {
        uint64_t serialType = 0;
        if (count == columns.size() || !record.Varint(serialType) || record.At() > headerEnd)
            return false;
        uint64_t size = 0;
        if (!ValueSize(serialType, size))
            return false;
        columns[count++] = Column{serialType, nullptr, size};
        valuesSize += size; // at most 5 sizes below 2^63 each
    }
    if (count != columns.size() || valuesSize != payloadSize - headerSize)
        return false;
    Reader values(headerEnd, payload + payloadSize);
    for (Column& column : columns) {
        if (!values.Take(column.size, column.bytes))
            return false;
    }
    for (size_t i : {0, 1, 2}) {
        if (!IsText(columns[i]))
            return false;
    }
    if (!Integer(columns[3], rootPage))
        return false;
    row.type = Text(columns[0]);
    row.name = Text(columns[1]);
    row.table = Text(columns[2]);
    if (columns[4].serialType == 0)
        row.sql = std::nullopt;
    else if (IsText(columns[4]))
        row.sql = Text(columns[4]);
    else
        return false;
    return true;
}

} // namespace

StoreSchema JudgeFirstPage(Ipc::ByteView page)
{
    if (page.empty())
        return StoreSchema::New;
    const Ipc::ByteView header(page.data(), std::min(page.size(), kStoreHeaderSize));
    switch (JudgeStoreHeader(header, true)) {
    case StoreHeaderVerdict::NotAStore:
        return StoreSchema::NotAStore;
    case StoreHeaderVerdict::AnotherFormat:
        return StoreSchema::AnotherFormat;
    case StoreHeaderVerdict::MayBeAStore:
        break;
    }
    const uint8_t* const bytes = page.data();
    const uint32_t pageSize = BigEndian16(bytes + 16) == 1 ? 65536 : BigEndian16(bytes + 16);
    if (page.size() < pageSize)
        return StoreSchema::AnotherFormat;
    const uint32_t usable = pageSize - bytes[20];

    // The b-tree page header after the file header: a leaf of a table b-tree.
    constexpr size_t kTreeHeader = kStoreHeaderSize;
    if (bytes[kTreeHeader] != 0x0d)
        return StoreSchema::AnotherFormat;
    const uint32_t cells = BigEndian16(bytes + kTreeHeader + 3);
    const uint32_t userVersion = BigEndian32(bytes + 60);
    if (cells == 0)
        return userVersion == 0 ? StoreSchema::New : StoreSchema::AnotherFormat;
    if (cells > kMaxSchemaRows || userVersion != static_cast<uint32_t>(kStoreFormatVersion))
        return StoreSchema::AnotherFormat;
    // A store is in WAL mode (both versions 2) and in UTF-8 from its first page on.
    if (bytes[18] != 2 || bytes[19] != 2 || BigEndian32(bytes + 56) != 1)
        return StoreSchema::AnotherFormat;

    const uint8_t* const pointers = bytes + kTreeHeader + 8;
    SchemaRow rows[kMaxSchemaRows];
    int64_t roots[kMaxSchemaRows] = {};
    for (uint32_t i = 0; i < cells; ++i) {
        const uint32_t offset = BigEndian16(pointers + 2 * i);
        // A cell lies past the pointers and inside the usable part of the page.
        if (offset < kTreeHeader + 8 + 2 * cells || offset >= usable)
            return StoreSchema::AnotherFormat;
        if (!ReadRow(bytes + offset, bytes + usable, usable, rows[i], roots[i]))
            return StoreSchema::AnotherFormat;
    }

    // The rows of the first build, then the order index when it is there.
    const size_t expected = std::size(kStoreRows) + (cells == kMaxSchemaRows ? 1 : 0);
    if (cells != expected)
        return StoreSchema::AnotherFormat;
    for (size_t i = 0; i < cells; ++i) {
        const SchemaRow& want = i < std::size(kStoreRows) ? kStoreRows[i] : kOrderIndexRow;
        if (!SameRow(rows[i], want) || roots[i] < 2 || roots[i] > 0x7fffffff)
            return StoreSchema::AnotherFormat;
        for (size_t j = 0; j < i; ++j) {
            if (roots[j] == roots[i])
                return StoreSchema::AnotherFormat;
        }
    }
    return StoreSchema::Store;
}

} // namespace Service
