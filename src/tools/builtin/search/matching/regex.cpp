// PCRE2 compile options, JIT and match limits behind the Regex class.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "tools/builtin/search/matching/regex.hpp"

#include <pcre2.h>

#include "core/cancellation.hpp"

namespace tallwick {
namespace {

// Depth and heap limits bind only the interpreter; JIT code ignores both and is held by the match
// limit and its own stack. The heap figure is in KiB, so it comes to 64 MiB.
constexpr uint32_t kDepthLimit = 10'000'000;
constexpr uint32_t kHeapLimitKib = 64 * 1024;
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 8 * 1024 * 1024;

// The meanings of the ECMAScript grammar: \u and \x escapes, "[]" and "[^]",
// unset back-references matching empty, "$" only at the very end, and "."
// excluding both carriage return and line feed. Bytes are code units: no UTF.
uint32_t compile_flags(RegexOptions options) {
    uint32_t flags = PCRE2_ALT_BSUX | PCRE2_ALLOW_EMPTY_CLASS | PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY |
                     PCRE2_NEVER_UTF;
    if (options.caseless) flags |= PCRE2_CASELESS;
    if (options.multiline) flags |= PCRE2_MULTILINE;
    // Makes the engine call out before each pattern item, which is what lets count_step count.
    if (options.counted) flags |= PCRE2_AUTO_CALLOUT;
    return flags;
}

pcre2_code* compile_code(std::string_view pattern, RegexOptions options) {
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    if (context == nullptr) throw std::bad_alloc();
    pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);
    pcre2_set_compile_extra_options(context, PCRE2_EXTRA_ALT_BSUX);
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     compile_flags(options), &error_code, &error_offset, context);
    // Freed before the error check, so a pattern that fails to compile leaks nothing.
    pcre2_compile_context_free(context);
    if (code == nullptr) throw RegexError(regex_error_text(error_code));
    return code;
}

// Steps between two looks for a cancel inside a counted search.
constexpr uint64_t kStepsBetweenCancelChecks = 1 << 16;

struct StepBudget {
    uint64_t remaining;
    const Cancellation* cancellation;
};

// Called by the engine before every item of a counted pattern.
int count_step(pcre2_callout_block*, void* data) {
    // The budget is not refilled when the engine moves to its next start place, so it bounds the
    // whole search. With 4,000,000 steps the first look for a cancel comes after 2,304 steps
    // (3,997,696 is 61 * 65,536), then every 65,536.
    auto* budget = static_cast<StepBudget*>(data);
    // A negative return ends the match and becomes pcre2_match's result, so a spent budget looks
    // like the engine's own limit.
    if (budget->remaining == 0) return PCRE2_ERROR_MATCHLIMIT;
    --budget->remaining;
    if (budget->remaining % kStepsBetweenCancelChecks == 0 && budget->cancellation != nullptr &&
        budget->cancellation->requested()) {
        // A code rather than a throw, because an exception must not unwind through the engine's
        // frames; LineScan::confirm throws later.
        return PCRE2_ERROR_CALLOUT;
    }
    return 0;
}

}  // namespace

struct Regex::Compiled {
    pcre2_code* code = nullptr;
    pcre2_match_data* match_data = nullptr;
    pcre2_match_context* match_context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    uint32_t match_limit = kMaxMatchSteps;  // as set in match_context

    // Also runs when the Regex constructor throws halfway; the free functions accept null.
    ~Compiled() {
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(match_context);
        pcre2_match_data_free(match_data);
        pcre2_code_free(code);
    }
};

Regex::Regex(std::string_view pattern, RegexOptions options) : compiled_(std::make_unique<Compiled>()) {
    Compiled& c = *compiled_;
    c.code = compile_code(pattern, options);
    // Without JIT (an unsupported platform) the interpreter runs instead,
    // bounded by the same limits.
    pcre2_jit_compile(c.code, PCRE2_JIT_COMPLETE);
    // One offset pair is enough, since only the start of the whole match is read.
    c.match_data = pcre2_match_data_create(1, nullptr);
    c.match_context = pcre2_match_context_create(nullptr);
    c.jit_stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    if (c.match_data == nullptr || c.match_context == nullptr || c.jit_stack == nullptr) throw std::bad_alloc();
    pcre2_set_match_limit(c.match_context, kMaxMatchSteps);
    pcre2_set_depth_limit(c.match_context, kDepthLimit);
    pcre2_set_heap_limit(c.match_context, kHeapLimitKib);
    pcre2_jit_stack_assign(c.match_context, nullptr, c.jit_stack);
}

// Defaulted here because unique_ptr needs the complete Compiled to destroy it. A moved-from Regex
// holds null and must not be searched.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

// Although const, this writes the shared match data, limit and JIT stack, so one Regex must not
// run in two threads at once. The returned start counts from the subject's beginning, not from
// start_offset.
MatchOutcome Regex::search(std::string_view subject, size_t start_offset, uint32_t max_steps) const {
    static const char kEmpty = '\0';
    if (compiled_->match_limit != max_steps) {
        pcre2_set_match_limit(compiled_->match_context, max_steps);
        compiled_->match_limit = max_steps;
    }
    // An empty view may carry a null pointer, which the engine can refuse even at length zero.
    const char* bytes = subject.data() == nullptr ? &kEmpty : subject.data();
    int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(bytes), subject.size(), start_offset, 0,
                         compiled_->match_data, compiled_->match_context);
    if (rc == PCRE2_ERROR_NOMATCH) return {};
    // Zero is a match too: it means the pattern's groups did not fit in the single offset pair.
    if (rc < 0) return {MatchStatus::failed, 0, rc, rc == PCRE2_ERROR_MATCHLIMIT};
    return {MatchStatus::found, pcre2_get_ovector_pointer(compiled_->match_data)[0], 0};
}

MatchOutcome Regex::search_within(std::string_view subject, uint64_t total_steps) const {
    StepBudget budget{total_steps, current_cancellation()};
    pcre2_set_callout(compiled_->match_context, count_step, &budget);
    MatchOutcome outcome = search(subject);
    // The budget lives in this frame, so the context must not keep pointing to it.
    pcre2_set_callout(compiled_->match_context, nullptr, nullptr);
    return outcome;
}

int cancelled_search_code() { return PCRE2_ERROR_CALLOUT; }

bool Regex::skips_to_match_starts() const {
    uint32_t first_code_type = 0;
    pcre2_pattern_info(compiled_->code, PCRE2_INFO_FIRSTCODETYPE, &first_code_type);
    // 1 means a known first byte, 2 a match only at line starts; both count as skipping.
    return first_code_type != 0;
}

std::string regex_error_text(int error_code) {
    PCRE2_UCHAR buffer[256];
    int length = pcre2_get_error_message(error_code, buffer, sizeof buffer);
    if (length < 0) return "unknown regular expression error " + std::to_string(error_code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

}  // namespace tallwick
