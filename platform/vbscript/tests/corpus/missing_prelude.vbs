Console.WriteLine "not run"
