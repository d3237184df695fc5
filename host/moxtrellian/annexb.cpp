#include "host/moxtrellian/annexb.hpp"

namespace moxtrellian_host {

namespace {

// The first 00 00 01 at or after `from`; data.size() when there is none.
std::size_t find_start_code(std::span<const std::uint8_t> data, std::size_t from) {
    for (std::size_t i = from; i + 2 < data.size(); ++i) {
        if (data[i + 2] > 1) {
            i += 2;  // none of the three positions ending here can start a code
            continue;
        }
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    }
    return data.size();
}

bool starts_access_unit(const NalUnit& nal, std::span<const std::uint8_t> data) {
    switch (nal.type) {
        case 6:   // SEI
        case 7:   // sequence parameter set
        case 8:   // picture parameter set
        case 9:   // access unit delimiter
        case 14:  // prefix NAL unit
        case 15:  // subset sequence parameter set
            return true;
        case 1:  // slice of a non-IDR picture
        case 5:  // slice of an IDR picture
            // first_mb_in_slice is ue(v): 0 is coded as a single 1 bit, the slice's first bit.
            return nal.begin + 1 < nal.end && (data[nal.begin + 1] & 0x80) != 0;
        default:
            return false;
    }
}

}  // namespace

std::vector<NalUnit> nal_units(std::span<const std::uint8_t> data) {
    std::vector<NalUnit> units;
    std::size_t code = find_start_code(data, 0);
    while (code < data.size()) {
        const std::size_t begin = code + 3;
        std::size_t next = find_start_code(data, begin);
        // A zero byte before 00 00 01 is the four-byte form of the next start code.
        std::size_t end = next;
        while (next < data.size() && end > begin && data[end - 1] == 0) --end;
        std::size_t start = code;
        while (start > 0 && data[start - 1] == 0 && (units.empty() || start > units.back().end)) --start;
        if (end > begin)
            units.push_back({start, begin, end, data[begin] & 0x1F});  // an empty one has no header
        code = next;
    }
    return units;
}

std::size_t access_unit_length(std::span<const std::uint8_t> data) {
    bool seen_slice = false;
    for (const NalUnit& nal : nal_units(data)) {
        const bool slice = nal.type == 1 || nal.type == 5;
        if (seen_slice && starts_access_unit(nal, data)) return nal.start;
        seen_slice = seen_slice || slice;
    }
    return data.size();
}

}  // namespace moxtrellian_host
