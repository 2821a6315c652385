#include "check/baseline.h"

// The aes checks: AES-NI key expansion, rounds and inverse mix columns
// (pass_aes_ni.cpp), and VAES's 256-bit (pass_vaes.cpp) and 512-bit
// (pass_vaes_avx512.cpp) rounds, each an encrypt-decrypt round trip. All three
// run the same pass and pin the same references, from the plain AES model.
// Each round's state folds into a digest slot (check/block_pass.h), so a
// wrong bit changes the checkpoint. Model: tests/check/crypto/aes_model.c.
#include "check/block_pass.h"
#include "check/crypto/references_aes.h"
#include "check/descriptor.h"

namespace kxstress::check {
namespace {

std::string gate_ni(const platform::Features& f) { return platform::lacks(f.aes, "AES-NI"); }

std::string gate_vaes(const platform::Features& f) {
  if (std::string why = platform::lacks(f.aes, "AES-NI"); !why.empty()) return why;
  if (std::string why = platform::lacks(f.avx2, "AVX2", f.os_ymm); !why.empty()) return why;
  return platform::lacks(f.vaes, "VAES");
}

std::string gate_vaes512(const platform::Features& f) {
  if (std::string why = platform::lacks(f.aes, "AES-NI"); !why.empty()) return why;
  if (std::string why = platform::lacks(f.avx512f, "AVX-512F", f.os_zmm); !why.empty()) return why;
  return platform::lacks(f.vaes, "VAES");
}

void pass_ni(unsigned seed, const Fault* fault, Result& out) { run_blocks(&aes_ni_pass, seed, kAesBlocks, fault, out); }
void pass_vaes(unsigned seed, const Fault* fault, Result& out) {
  run_blocks(&aes_vaes_pass, seed, kAesBlocks, fault, out);
}
void pass_vaes512(unsigned seed, const Fault* fault, Result& out) {
  run_blocks(&aes_vaes512_pass, seed, kAesBlocks, fault, out);
}

} // namespace

extern const Descriptor aes_check, aes_vaes_check, aes_vaes512_check;
const Descriptor aes_check{.name = "aes",
                           .unit = "aes",
                           .references = kFromModel,
                           .gate = gate_ni,
                           .seeds = kBlockSeeds,
                           .results = kCheckpoints * kAesBlocks * kAesBlockResults,
                           .result_bits = 128,
                           .pass = &pass_ni,
                           .reference = kAesReferences,
                           .covers = "aeskeygenassist, aesenc(last), aesimc, aesdec(last): AES-128 round trips"};
const Descriptor aes_vaes_check{.name = "aes-vaes",
                                .unit = "aes",
                                .references = kFromModel,
                                .gate = gate_vaes,
                                .seeds = kBlockSeeds,
                                .results = kCheckpoints * kAesBlocks * kVaesBlockResults,
                                .result_bits = 256,
                                .pass = &pass_vaes,
                                .reference = kAesReferences,
                                .covers =
                                    "256-bit vaesenc(last), vaesdec(last): AES-128 round trips, two blocks at once"};
const Descriptor aes_vaes512_check{
    .name = "aes-vaes512",
    .unit = "aes",
    .references = kFromModel,
    .gate = gate_vaes512,
    .seeds = kBlockSeeds,
    .results = kCheckpoints * kAesBlocks * kVaes512BlockResults,
    .result_bits = 512,
    .pass = &pass_vaes512,
    .reference = kAesReferences,
    .covers = "512-bit vaesenc(last), vaesdec(last): AES-128 round trips, four blocks at once"};

} // namespace kxstress::check
