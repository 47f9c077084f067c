"""Scorecards and the evaluator registry, written as a caller would."""
from sorv_agent._sorv_agent import eval as evaluation


def judge(evaluator: evaluation.DiffNonemptyEvaluator | evaluation.PatternMatchEvaluator,
          ctx: evaluation.EvalContext) -> evaluation.EvalResult:
    return evaluator.evaluate(ctx)


def main() -> None:
    results = [evaluation.EvalResult.pass_("diff_nonempty", "ok"),
               evaluation.EvalResult("tests_pass", False, 0, "1 failed")]
    card = evaluation.CaseScorecard("hello", results)
    score: float = card.mean_score()
    assert not card.all_passed() and score == 0.5
    scorecard = evaluation.Scorecard()
    scorecard.push("hello", (results[0],))
    assert scorecard.all_passed() and scorecard.cases == ["hello"] and "hello" in scorecard.render_table()
    names = evaluation.default_evaluator_names()
    assert all(evaluation.evaluator_known(name) for name in names) and not evaluation.evaluator_known("nope")
    config = evaluation.RunnerConfig("/bin/true").with_model("m").with_timeout_ms(1000)
    assert config.timeout_ms == 1000 and config.model_override == "m" and config.mock_endpoint is None


if __name__ == "__main__":
    main()
