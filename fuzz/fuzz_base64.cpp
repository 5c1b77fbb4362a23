// The base64 codec: the input is decoded as text with both tables, and
// with the decoders of secret text, and compared with the reference
// decoder; then encoded as bytes and compared
// with OpenSSL, and the encoding must decode back to the input; whether a
// text is the encoding of its bytes agrees with the reference encoder.
#include "fuzz_support.h"
#include "mime64_new.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const std::string input(text, size);

    const struct {
        const std::uint8_t* table;
        const char* alphabet;
    } codings[] = {{mime64_decode_table, REF_ALPHABET}, {mime64_standard_decode_table, REF_STANDARD_ALPHABET}};
    for (const auto& coding : codings) {
        // Whatever the buffer held before must not survive.
        bytes buffer(7, 0xA5);
        int count = -1;
        const int flag = mime64_decode(coding.table, text, size, buffer, count);
        const ref_decoded want = ref_b64_decode(coding.alphabet, data, size);
        FUZZ_CHECK(count >= 0 && static_cast<std::size_t>(count) == buffer.size(),
                   "count " + std::to_string(count) + ", buffer " + std::to_string(buffer.size()));
        FUZZ_CHECK(buffer == want.data, std::string(coding.alphabet + 62, 2) + " decoding of " + fuzz_show(input) +
                                            ": got " + fuzz_show(buffer) + ", want " + fuzz_show(want.data));
        FUZZ_CHECK(flag == want.flag, "flag of " + fuzz_show(input) + ": got " + std::to_string(flag) + ", want " +
                                          std::to_string(want.flag));
    }
    {
        bytes buffer;
        int count = -1;
        const int flag = b64_decode(text, size, buffer, count);
        const ref_decoded want = ref_b64_decode(REF_ALPHABET, data, size);
        FUZZ_CHECK(buffer == want.data && flag == want.flag && count == static_cast<int>(buffer.size()),
                   "b64_decode of " + fuzz_show(input) + ": got " + fuzz_show(buffer));
        bytes secret(3, 0xA5);
        const int secret_flag = b64_decode_secret(text, size, secret, count);
        FUZZ_CHECK(secret == want.data && secret_flag == want.flag && count == static_cast<int>(secret.size()),
                   "b64_decode_secret of " + fuzz_show(input) + ": got " + fuzz_show(secret));
        // The exact reading takes the text only when the reference encodes
        // what it decodes to back to the text itself.
        const bool exact = ref_b64_encode(want.data.data(), want.data.size()) == input;
        bytes out(want.data.size() + 1, 0xA5);
        FUZZ_CHECK(b64_decode_exact_secret(text, size, out.data(), want.data.size()) == exact &&
                       bytes(out.begin(), out.end() - 1) == (exact ? want.data : bytes(want.data.size(), 0)),
                   "b64_decode_exact_secret of " + fuzz_show(input) + ": want " + (exact ? "true" : "false"));
    }

    {
        // The input's text (to its first NUL) is the encoding of the bytes it
        // decodes to exactly when the reference encodes them back to it.
        const char* as_text = input.c_str();
        bytes decoded;
        int count = -1;
        b64_decode(as_text, std::strlen(as_text), decoded, count);
        const bool want = ref_b64_encode(decoded.data(), decoded.size()) == as_text;
        FUZZ_CHECK(b64_is_encoding_of(as_text, decoded.data(), decoded.size()) == want,
                   "b64_is_encoding_of " + fuzz_show(input) + ": want " + (want ? "true" : "false"));
        FUZZ_CHECK(b64_is_encoding_of(ref_b64_encode(data, size).c_str(), data, size),
                   "b64_is_encoding_of the reference encoding of " + fuzz_show(input));
    }

    const std::string encoded = b64_encode(data, size);
    FUZZ_CHECK(encoded == ref_b64_encode(data, size),
               "b64_encode of " + fuzz_show(input) + ": got " + encoded + ", want " + ref_b64_encode(data, size));
    const std::string standard = mime64_encode(mime64_standard_alphabet, data, size);
    FUZZ_CHECK(standard == ref_b64_encode(data, size, '/'), "standard encoding of " + fuzz_show(input));

    bytes back;
    int count = -1;
    const int flag = b64_decode(encoded.data(), encoded.size(), back, count);
    FUZZ_CHECK(back == bytes(data, data + size) && count == static_cast<int>(size),
               "decoding the encoding of " + fuzz_show(input) + " gives " + fuzz_show(back));
    // Only a whole number of groups ends without a short or empty last group.
    FUZZ_CHECK(flag == (size % 3 == 0 ? 0 : 1), "flag " + std::to_string(flag) + " after the encoding of " +
                                                    std::to_string(size) + " bytes");
    return 0;
}
