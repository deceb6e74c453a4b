Console.WriteLine "café € 5"
Console.WriteLine Len("café")
