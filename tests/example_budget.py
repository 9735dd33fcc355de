# How many examples the property and fuzz tests try: modest by default, more on request.
#
# TALLWICK_HYPOTHESIS_EXAMPLES=N runs every property and fuzz test with N examples,
# for a longer local run: TALLWICK_HYPOTHESIS_EXAMPLES=5000 scripts/test.sh -k "propert or fuzz"
import os

from hypothesis import HealthCheck, settings

_OVERRIDE = os.environ.get("TALLWICK_HYPOTHESIS_EXAMPLES")


def budget(default: int) -> settings:
    """Settings for one property test: `default` examples unless overridden."""
    return settings(
        max_examples=int(_OVERRIDE) if _OVERRIDE else default,
        # The sanitizer build runs several times slower; timing is not what these tests judge.
        deadline=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    )
