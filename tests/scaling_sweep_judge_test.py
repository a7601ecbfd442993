#!/usr/bin/env python3
"""The scaling sweep's judge over made-up series: what is a finding and what is noise."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
import scaling_sweep as sweep  # noqa: E402


def costs(cpu, child=None, mb=None, log=None):
    """Four steps' costs from columns of numbers (children, memory and log default to nothing)."""
    n = len(cpu)
    child, mb, log = child or [0.0] * n, mb or [0.0] * n, log or [0] * n
    return [{"cpu": c, "child_cpu": k, "peak_mb": m, "log_bytes": b} for c, k, m, b in zip(cpu, child, mb, log)]


PLAIN = costs([0.01, 0.02, 0.04, 0.08])


class JudgeTest(unittest.TestCase):
    def test_table(self):
        cases = [
            # (what, steps, plain, start of outside programs, the finding expected or None)
            ("linear work", costs([0.05, 0.1, 0.2, 0.4]), PLAIN, 0.0, None),
            ("quadratic work", costs([0.1, 0.4, 1.6, 6.4]), PLAIN, 0.0, "cpu x"),
            ("quadratic under the floor is noise", costs([0.001, 0.004, 0.016, 0.064]), PLAIN, 0.0, None),
            ("one noisy step", costs([0.1, 0.1, 0.6, 0.2]), PLAIN, 0.0, None),
            ("linear past the budget", costs([0.2, 0.4, 0.8, 1.6]), PLAIN, 0.0, "cpu past budget"),
            ("memory past the budget", costs([0.1] * 4, mb=[40, 80, 160, 320]), PLAIN, 0.0, "mb past budget"),
            ("log growing fourfold", costs([0.1] * 4, log=[1 << 14, 1 << 16, 1 << 18, 1 << 20]), PLAIN, 0.0, "log x"),
            ("a converter's start is not the input's cost",
             costs([0.1] * 4, child=[4.0, 4.1, 4.3, 4.6]), costs([0.1] * 4, child=[4.0, 4.1, 4.3, 4.6]), 4.0, None),
            ("a converter's work beyond its start is",
             costs([0.1] * 4, child=[4.2, 4.4, 4.8, 5.6]), costs([0.1] * 4, child=[4.0] * 4), 4.0, "cpu past budget"),
            ("a converter growing with the input",
             costs([0.1] * 4, child=[4.1, 4.4, 5.6, 10.4]), costs([0.1] * 4, child=[4.0] * 4), 4.0, "cpu x"),
            ("children count whole when a tiny request starts none",
             costs([0.1] * 4, child=[4.0, 4.0, 4.0, 4.0]), PLAIN, 0.0, "cpu past budget"),
        ]
        for what, steps, plain, start, expected in cases:
            with self.subTest(what):
                found = sweep.judge(steps, [], plain, start)
                if expected is None:
                    self.assertEqual(found, [])
                else:
                    self.assertTrue(any(f.startswith(expected) for f in found), found)

    def test_notes_are_findings(self):
        self.assertEqual(sweep.judge(costs([0.1] * 2), ["the server died"], PLAIN), ["the server died"])


if __name__ == "__main__":
    unittest.main()
