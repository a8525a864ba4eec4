// An owning handle for any C library object: `std::unique_ptr<avifEncoder, Free<avifEncoderDestroy>>`
// calls the library's own release function when it goes, as UniqueFd closes a descriptor.
#pragma once

namespace quillmat {

template <auto release>
struct Free {
    template <typename T>
    void operator()(T* p) const {
        release(p);
    }
};

}  // namespace quillmat
