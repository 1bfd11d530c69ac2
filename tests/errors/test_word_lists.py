"""The replacement words of the path anonymiser."""

import re

from tessaro.reloader.errors import word_lists


def test_words_start_with_the_food_words_and_keep_their_length():
    words = word_lists.WORDS
    assert len(word_lists.FOOD_WORDS) == 20
    assert len(words) == 2020
    assert words[:20] == word_lists.FOOD_WORDS
    assert words[:3] == ["cakeshop", "cake", "crepe"]
    assert words[20:23] == ["censoriously", "headdress", "schnapps"]
    assert words[-2:] == ["seemliest", "allegiances"]


def test_further_words_are_plain_lowercase_words_with_a_few_repeats():
    further = word_lists.WORDS[20:]
    assert all(re.fullmatch("[a-zéñ]+", word) for word in further)
    assert sum(1 for word in further if re.search("[éñ]", word)) == 5
    assert min(map(len, further)) == 1 and max(map(len, further)) == 18
    assert sum(1 for word in further if 5 <= len(word) <= 10) > 0.8 * len(further)
    assert further != sorted(further)
    assert len(set(word_lists.WORDS)) == 1986
    assert [i for i, word in enumerate(word_lists.WORDS) if word == "milk"] == [12, 1824]


def test_words_is_a_list_of_its_own():
    assert word_lists.WORDS is not word_lists.FOOD_WORDS
    word_lists.FOOD_WORDS.append("pretzel")
    try:
        assert len(word_lists.WORDS) == 2020 and "pretzel" not in word_lists.WORDS
    finally:
        word_lists.FOOD_WORDS.pop()
