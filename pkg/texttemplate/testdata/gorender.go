// Renders text templates with Go's text/template, as a reference for our own
// engine. Reads a JSON list of {"name", "text", "values"} from standard
// input and writes a JSON list of {"ok", "out", "err"}: ok false when the
// template did not parse or did not execute.
package main

import (
	"encoding/json"
	"os"
	"strings"
	"text/template"
)

type tcase struct {
	Name   string            `json:"name"`
	Text   string            `json:"text"`
	Values map[string]string `json:"values"`
}

type outcome struct {
	OK  bool   `json:"ok"`
	Out string `json:"out"`
	Err string `json:"err"`
}

func main() {
	var cases []tcase
	if err := json.NewDecoder(os.Stdin).Decode(&cases); err != nil {
		os.Stderr.WriteString(err.Error() + "\n")
		os.Exit(2)
	}
	results := make([]outcome, 0, len(cases))
	for _, c := range cases {
		// A table of empty interfaces, as the prompts are rendered: a missing
		// name then prints Go's "<no value>".
		data := map[string]any{}
		for k, v := range c.Values {
			data[k] = v
		}
		t, err := template.New(c.Name).Parse(c.Text)
		if err != nil {
			results = append(results, outcome{Err: err.Error()})
			continue
		}
		var b strings.Builder
		if err := t.Execute(&b, data); err != nil {
			results = append(results, outcome{Err: err.Error()})
			continue
		}
		results = append(results, outcome{OK: true, Out: b.String()})
	}
	if err := json.NewEncoder(os.Stdout).Encode(results); err != nil {
		os.Exit(3)
	}
}
